/*
 * Copies a connection's code page name and conversion settings into a fresh context, which keeps
 * its defaults when the connection is null.
 */
#include "driver/convert/connection_conversion.h"

#include <unicode/ucnv.h>

#include "driver/core/handles.h"

ConversionContext ConnectionConversionContext(const ConnectionHandle* connection) {
  ConversionContext ctx;
  if (connection == nullptr) return ctx;
  if (connection->clientConverter != nullptr) {
    UErrorCode err = U_ZERO_ERROR;
    // The name belongs to the converter, so it must not be used after that converter is closed.
    ctx.clientCharset = ucnv_getName(connection->clientConverter, &err);
    if (U_FAILURE(err)) ctx.clientCharset = nullptr;
  }
  ctx.wideCharMode = connection->applicationWideCharMode == 1 ? 1 : 2;
  ctx.reportDateTimeType = connection->reportDateTimeType != 0;
  ctx.fetchTSWTZasTimestamp = connection->fetchTimestampWithTimeZoneAsTimestamp != 0;
  ctx.reportCodePageConversionErrors = connection->reportConversionErrors;
  return ctx;
}
