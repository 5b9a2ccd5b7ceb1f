# What the driver's odbcinst.ini section carries besides its paths: one
# definition for the install's registration and the test tree's.
#
# Threading = 1: unixODBC then serialises the calls on one connection
# (statement calls on their statement). Without a level it uses 0 and takes
# no lock at all: the informational records of a connect stay on its
# connection handle, and threads that allocate statements there at once
# clear them together, a double free inside the driver manager.
set(MARL_DRIVER_ENTRY_KEYS "Threading = 1\n")
