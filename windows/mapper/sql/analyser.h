// The statement analyser on a statement wrapper: the text work of
// mapper::SqlAnalyser plus the queries it runs on temporary platform
// statements of the same connection (star expansion, column lookup).
#pragma once

#include "windows/mapper/mapper.h"
#include "windows/mapper/sql/sql_analyser.h"

class SqlAnalyser : public mapper::SqlAnalyser {};

// Analyses the statement's text once per text (the statement's analysed
// flag): 0, also when nothing was done; -1 for a null text.
int analyseStatement(HstmtTable* stmt, const ushort* text, long long length);

// Looks item n (from 1) up in the server's catalog and fills the record
// when it is a date/time column. Answers the number of candidate tables.
int resolveColumnType(HstmtTable* stmt, mapper::DateTimeColumnInfo* record, int item);
