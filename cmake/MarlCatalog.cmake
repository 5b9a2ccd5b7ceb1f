# An X/Open message catalog built with gencat from a messages.tsv file by
# the driver's catalog script and staged at locale/en_US/LC_MESSAGES/<name>.mo
# below the stage directory. Makes the target <target> that builds it and
# sets <out_var> to the catalog's path.
function(marl_message_catalog target name data out_var)
  set(_script ${PROJECT_SOURCE_DIR}/driver/messages/make_catalog_source.py)
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/${name}.msg)
  set(_dir ${MARL_STAGE_DIR}/locale/en_US/LC_MESSAGES)
  set(_catalog ${_dir}/${name}.mo)
  add_custom_command(OUTPUT ${_catalog}
    COMMAND ${PYTHON3} ${_script} ${data} ${_source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    # gencat merges into an existing catalog; start from nothing.
    COMMAND ${CMAKE_COMMAND} -E remove -f ${_catalog}
    COMMAND ${GENCAT} ${_catalog} ${_source}
    DEPENDS ${data} ${_script}
    COMMENT "Building the message catalog ${name}.mo"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_catalog})
  set(${out_var} ${_catalog} PARENT_SCOPE)
endfunction()
