// The date/time converter (date, time and timestamp records and the server's
// datetime and smalldatetime forms), the template-driven date/time text
// parser and the calendar checks they share.
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

// Kinds of date/time text templates.
enum DateTimeTemplateKind : int {
  kDateTimeTemplateDate = 1,
  kDateTimeTemplateTime = 2,
  kDateTimeTemplateTimestamp = 3,
  kDateTimeTemplateTimeFraction = 11,
  kDateTimeTemplateTimestampFraction = 12,
};

uint16_t ConvertToDateTimeTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                 int32_t* outLength);

// Parses UTF-16 date/time text with the template of kind into record
// (zeroed by the caller). plain: the text carries no quotes and the
// optional tail may end at the end of the text.
uint16_t ParseDateTimeText(ConversionContext* ctx, int kind, const char16_t* text, int32_t length,
                           ConvTimestamp* record, int16_t targetType, bool plain);

// 0, 20126 (bad date) or 20127 (bad time).
uint16_t CheckTimestampRecord(const ConvTimestamp& record);

// Decodes the server's datetime (days since 1900-01-01, ticks of 1/300 s).
void DecodeServerDateTime(int32_t days, int32_t ticks, ConvTimestamp* record);
// The server datetime text: year-month-day hours:minutes:seconds.milliseconds
// (23 characters); returns its length.
int FormatServerDateTimeText(int32_t days, int32_t ticks, char* buffer, int bufferSize);
// Reads a server datetime (8 bytes) or smalldatetime (4 bytes) source.
void ReadServerDateTime(const uint8_t* source, int32_t length, int32_t* days, int32_t* ticks);

bool IsLeapYearNumber(int year);
