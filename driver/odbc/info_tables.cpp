/*
 * Builds the constant answer table and function bitmap, and finds entries in them. Small constexpr
 * helpers pack the flags and value of an entry, and BuildInfoTable places the entries by index.
 * InfoEntryIndex turns an information type number into that same index, so its arithmetic and the
 * positions in the table must change together. The bitmap comes from the list of implemented
 * functions, while IsKnownFunctionId searches a wider list, so an id can be known and still have
 * its bit clear.
 */
#include "driver/odbc/info_tables.h"

#include <array>
#include <sql.h>
#include <sqlext.h>

namespace {

// Short forms that keep a table row on one line. They combine with |, as in kZ60 | kS.
constexpr uint16_t kS = kInfoSpecial;
constexpr uint16_t kZ60 = kInfoZeroBelow60;
constexpr uint16_t kZ65 = kInfoZeroBelow65;
constexpr uint16_t kZ7 = kInfoZeroWithoutTds7;

// The | of two uint16_t values yields an int, and a braced initialiser refuses to narrow that
// back, hence the cast around the flags.
constexpr InfoEntry U16(uint32_t v, uint16_t extra = 0) { return {uint16_t(kInfoSize2 | extra), 0, v}; }
constexpr InfoEntry U32(uint32_t v, uint16_t extra = 0) { return {uint16_t(kInfoSize4 | extra), 0, v}; }
// One-character text answer such as "Y" or "N".
constexpr InfoEntry Char(char c, uint16_t extra = 0) {
  // The step through uint8_t stops a character above 0x7F from being sign-extended into the upper
  // bytes of the value.
  return {uint16_t(kInfoSize1 | kInfoText | extra), 0, uint32_t(uint8_t(c))};
}
constexpr InfoEntry DriverText(uint32_t id, uint16_t extra = 0) {
  // No size flag is set here: value holds the string's id, not the answer itself.
  return {uint16_t(kInfoText | kInfoDriverString | extra), 0, id};
}
constexpr InfoEntry Field(InfoConnectionText f, uint16_t extra = 0) {
  return {uint16_t(kInfoText | kInfoConnectionText | extra), 0, uint32_t(f)};
}
constexpr InfoEntry SpecialText() { return {uint16_t(kInfoText | kInfoSpecial), 0, 0}; }
// Two answers: the first for a TDS 7.0 link to a 7.0+ server, the second otherwise.
constexpr InfoEntry Pair16(uint16_t modern, uint16_t older, uint16_t extra = 0) {
  // The older answer sits in the high half, so Pair16(128, 30) stores 30 << 16 | 128, which is
  // 0x001E0080. The cast to uint32_t comes before the shift, so that a large older value cannot
  // overflow a signed int.
  return {uint16_t(kInfoSize2 | kInfoPaired | extra), 0, uint32_t(older) << 16 | modern};
}
constexpr InfoEntry Pair32(uint16_t modern, uint16_t older, uint16_t extra = 0) {
  // The answer is 4 bytes wide, but each half still has 16 bits, so neither alternative can exceed
  // 65535. Pair32(8060, 1962) stores 0x07AA1F7C.
  return {uint16_t(kInfoSize4 | kInfoPaired | extra), 0, uint32_t(older) << 16 | modern};
}

using T = InfoConnectionText;

constexpr std::array<InfoEntry, kInfoTableSize> BuildInfoTable() {
  // Value initialisation clears the whole table, so an index that gets no assignment below, such
  // as 3, 4, 5 or 10, keeps flags 0.
  std::array<InfoEntry, kInfoTableSize> t{};  // flags 0: unsupported
  t[0] = U16(0, kS);
  t[1] = U16(1);
  t[2] = Field(T::kDataSourceName);
  t[6] = DriverText(1106);  // module base name; ".so" appended
  t[7] = SpecialText();
  t[8] = U32(191, kS);
  t[9] = U16(2, kS);
  t[11] = Char('N');
  t[12] = U16(0);
  t[13] = Field(T::kServerName);
  t[14] = Char('\\');
  t[15] = U16(1);
  t[16] = Field(T::kCurrentDatabase);
  t[17] = Field(T::kDbmsName);
  t[18] = SpecialText();
  t[19] = t[20] = t[21] = Char('Y');
  t[22] = U16(1, kS);
  t[23] = t[24] = U16(0, kS);
  // Written out by hand because no helper sets kInfoServerQuery: driver string 1125 is run as SQL,
  // and the answer is a single character.
  t[25] = {uint16_t(kInfoSize1 | kInfoText | kInfoDriverString | kInfoServerQuery | kS), 0, 1125};
  t[26] = U32(2);
  t[27] = Char('Y');
  t[28] = U16(0, kS);
  t[29] = Char('"', kS);
  // A chained assignment gives all these types the same entry: 128 with TDS 7.0 capability, 30
  // otherwise.
  t[30] = t[31] = t[32] = t[34] = t[35] = Pair16(128, 30);
  t[33] = Pair16(134, 36);
  t[36] = t[37] = Char('Y');
  t[38] = Char('Y', kS);
  t[39] = DriverText(20003);
  t[40] = DriverText(20005);
  t[41] = Char('.');
  t[42] = DriverText(20004);
  t[43] = U32(15, kS);
  t[44] = U32(23, kS);
  t[45] = DriverText(20002);
  t[46] = U16(2, kS);
  t[47] = Field(T::kCurrentUser, kS);
  t[48] = Pair32(3, 1, kZ60);
  t[49] = U32(0xFFFFFF, kS);
  t[50] = U32(0x4FFFFF, kS);
  t[51] = U32(7);
  t[52] = U32(0x1FFFFF, kS);
  t[53] = t[57] = t[59] = t[66] = U32(0);
  t[54] = t[69] = U32(0xA42D1F, kS);
  t[55] = t[58] = t[61] = t[65] = t[68] = U32(0xA03D7F, kS);
  t[56] = t[70] = U32(0x1E63F7F, kS);
  t[60] = t[64] = U32(0xA0317F, kS);
  t[62] = U32(0xE00301, kS);
  // Both flags apply: the answer is 0 below server 6.0, and the type has a rule of its own
  // besides.
  t[63] = U32(0xA03D7F, kZ60 | kS);
  t[67] = U32(0xA20D01);
  t[71] = U32(0x40C00);
  t[72] = U32(15, kS);
  t[73] = Char('N', kS);
  t[74] = U16(2);
  t[75] = U16(1);
  t[77] = DriverText(1177);
  t[78] = U32(1, kZ60);
  t[79] = U32(31, kZ60);
  t[80] = U32(7, kZ60);
  t[81] = U32(4, kZ60);
  t[82] = U32(82, kZ60);
  t[83] = U32(5, kZ60);
  t[84] = U16(0);
  t[85] = U16(1);
  t[86] = U32(0x9869, kS);
  t[87] = Char('Y');
  t[88] = U16(2);
  t[89] = SpecialText();
  t[90] = Char('N');
  t[91] = U32(31);
  t[92] = U32(7);
  t[93] = U16(0, kS);
  t[94] = Field(T::kSpecialCharacters);
  t[95] = U32(31);
  t[96] = U32(3);
  t[97] = t[99] = Pair16(0, 16);
  t[98] = U16(16);
  t[100] = U16(4096);
  t[101] = Pair16(1024, 250);
  t[102] = U32(900, kS);
  t[103] = Char('N');
  t[104] = Pair32(8060, 1962);
  t[105] = t[108] = t[112] = U32(131072, kS);
  t[106] = Pair16(32, 16);
  t[107] = Pair16(128, 30);
  t[109] = t[110] = U32(511);
  t[111] = Char('Y');
  t[113] = Char('Y', kS);
  t[114] = U16(1);
  t[115] = U32(127, kS);
  t[116] = U16(0);
  t[118] = U32(1, kZ65);
  t[120] = U32(2);
  t[121] = U32(15);
  t[122] = t[126] = U32(0x1E63F7F, kZ7);
  t[125] = U32(0xE00301, kZ7);
  // These types are supported and their answer is 0. They need an entry with the size flag set,
  // because a cleared entry would mean unsupported instead.
  for (int i : {117, 119, 123, 124, 127, 128, 129, 130, 133, 136, 137, 138, 139, 140, 142, 155, 156, 157, 159})
    t[i] = U32(0);
  t[131] = U32(3, kZ65);
  t[132] = t[141] = t[143] = U32(1);
  t[134] = U32(3, kS);
  t[144] = U32(0x1FE47, kZ60);
  t[145] = U32(0x10FDF, kZ60);
  t[146] = U32(0xE001, kS);
  t[147] = U32(3983, kS);
  t[148] = U32(3);
  t[149] = U32(0x73BFF4, kZ7);
  t[150] = U32(0xFFE4F, kZ60 | kS);
  t[151] = U32(0x11FDF, kZ60);
  t[152] = U32(3, kS);
  t[153] = t[154] = U32(1);
  t[158] = t[162] = U32(16, kZ60);
  t[160] = U32(7);
  t[161] = U32(858);
  t[163] = U32(15);
  t[164] = U32(6);
  t[165] = Pair32(15, 13, kZ60);
  t[166] = U32(2);
  t[167] = U32(0x8124F, kZ60);
  t[168] = U32(0x1F81, kZ60);
  t[169] = U32(64);
  t[170] = U32(3);
  t[172] = U32(7);
  t[173] = U32(0x1A00101, kZ7 | kS);
  // Information types 10000 to 10022, then 1199 and 1200.
  t[174] = DriverText(1274);
  t[175] = U32(2);
  t[176] = t[177] = Char('Y');
  t[178] = Field(T::kCollationName);
  t[179] = Pair16(128, 30);
  // Indexes 180 to 194, which stand for types 10006 to 10020, get no entry and so stay
  // unsupported.
  t[195] = U32(2);
  t[196] = U32(1);
  // Index 197 is type 1199 and index 198 is type 1200, the last slot of a table of 199. A further
  // driver type needs a larger kInfoTableSize.
  t[197] = Field(T::kNetwork);
  t[198] = SpecialText();  // answers nothing
  return t;
}

// The ids whose bits are set in the bitmap. Order does not matter and a repeated id would do no
// harm, since the bits are merged with |. An id added here belongs in kKnownFunctions too, or
// IsKnownFunctionId would deny a function that the bitmap offers.
constexpr int kImplementedFunctions[] = {
    SQL_API_SQLBINDCOL, SQL_API_SQLCANCEL, SQL_API_SQLCOLATTRIBUTE, SQL_API_SQLCONNECT,
    SQL_API_SQLDESCRIBECOL, SQL_API_SQLDISCONNECT, SQL_API_SQLEXECDIRECT, SQL_API_SQLEXECUTE,
    SQL_API_SQLFETCH, SQL_API_SQLFREESTMT, SQL_API_SQLNUMRESULTCOLS,
    SQL_API_SQLPREPARE, SQL_API_SQLROWCOUNT,
    SQL_API_SQLDRIVERCONNECT, SQL_API_SQLGETCONNECTOPTION, SQL_API_SQLGETDATA,
    SQL_API_SQLGETFUNCTIONS, SQL_API_SQLGETINFO,
    SQL_API_SQLSETCONNECTOPTION, SQL_API_SQLGETSTMTOPTION, SQL_API_SQLSETSTMTOPTION,
    SQL_API_SQLBROWSECONNECT,
    SQL_API_SQLDESCRIBEPARAM,
    SQL_API_SQLMORERESULTS, SQL_API_SQLNATIVESQL, SQL_API_SQLNUMPARAMS,
    SQL_API_SQLPARAMOPTIONS,
    SQL_API_SQLBINDPARAMETER, SQL_API_SQLALLOCHANDLE,
    SQL_API_SQLCLOSECURSOR, SQL_API_SQLCOPYDESC, SQL_API_SQLENDTRAN, SQL_API_SQLFREEHANDLE,
    SQL_API_SQLGETCONNECTATTR, SQL_API_SQLGETDESCFIELD, SQL_API_SQLGETDESCREC,
    SQL_API_SQLGETDIAGFIELD, SQL_API_SQLGETDIAGREC, SQL_API_SQLGETENVATTR, SQL_API_SQLGETSTMTATTR,
    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLSETDESCFIELD, SQL_API_SQLSETDESCREC,
    SQL_API_SQLSETENVATTR, SQL_API_SQLSETSTMTATTR,
    SQL_API_SQLPARAMDATA, SQL_API_SQLPUTDATA, SQL_API_SQLGETTYPEINFO, SQL_API_SQLTABLES,
    SQL_API_SQLCOLUMNS, SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLSTATISTICS,
    SQL_API_SQLPRIMARYKEYS, SQL_API_SQLFOREIGNKEYS, SQL_API_SQLPROCEDURES,
    SQL_API_SQLPROCEDURECOLUMNS, SQL_API_SQLTABLEPRIVILEGES, SQL_API_SQLCOLUMNPRIVILEGES,
    SQL_API_SQLFETCHSCROLL, SQL_API_SQLEXTENDEDFETCH, SQL_API_SQLSETSCROLLOPTIONS,
    SQL_API_SQLGETCURSORNAME, SQL_API_SQLSETCURSORNAME, SQL_API_SQLSETPOS,
    SQL_API_SQLBULKOPERATIONS,
};

// Every function id the ODBC headers define (the driver manager's own ones too).
constexpr int kKnownFunctions[] = {
    SQL_API_SQLALLOCCONNECT, SQL_API_SQLALLOCENV, SQL_API_SQLALLOCSTMT, SQL_API_SQLBINDCOL,
    SQL_API_SQLCANCEL, SQL_API_SQLCOLATTRIBUTE, SQL_API_SQLCONNECT, SQL_API_SQLDESCRIBECOL,
    SQL_API_SQLDISCONNECT, SQL_API_SQLERROR, SQL_API_SQLEXECDIRECT, SQL_API_SQLEXECUTE,
    SQL_API_SQLFETCH, SQL_API_SQLFREECONNECT, SQL_API_SQLFREEENV, SQL_API_SQLFREESTMT,
    SQL_API_SQLGETCURSORNAME, SQL_API_SQLNUMRESULTCOLS, SQL_API_SQLPREPARE, SQL_API_SQLROWCOUNT,
    SQL_API_SQLSETCURSORNAME, SQL_API_SQLSETPARAM, SQL_API_SQLTRANSACT, SQL_API_SQLBULKOPERATIONS,
    SQL_API_SQLCOLUMNS, SQL_API_SQLDRIVERCONNECT, SQL_API_SQLGETCONNECTOPTION, SQL_API_SQLGETDATA,
    SQL_API_SQLGETFUNCTIONS, SQL_API_SQLGETINFO, SQL_API_SQLGETSTMTOPTION, SQL_API_SQLGETTYPEINFO,
    SQL_API_SQLPARAMDATA, SQL_API_SQLPUTDATA, SQL_API_SQLSETCONNECTOPTION,
    SQL_API_SQLSETSTMTOPTION, SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLSTATISTICS,
    SQL_API_SQLTABLES, SQL_API_SQLBROWSECONNECT, SQL_API_SQLCOLUMNPRIVILEGES,
    SQL_API_SQLDATASOURCES, SQL_API_SQLDESCRIBEPARAM, SQL_API_SQLEXTENDEDFETCH,
    SQL_API_SQLFOREIGNKEYS, SQL_API_SQLMORERESULTS, SQL_API_SQLNATIVESQL, SQL_API_SQLNUMPARAMS,
    SQL_API_SQLPARAMOPTIONS, SQL_API_SQLPRIMARYKEYS, SQL_API_SQLPROCEDURECOLUMNS,
    SQL_API_SQLPROCEDURES, SQL_API_SQLSETPOS, SQL_API_SQLSETSCROLLOPTIONS,
    SQL_API_SQLTABLEPRIVILEGES, SQL_API_SQLDRIVERS, SQL_API_SQLBINDPARAMETER,
    SQL_API_SQLALLOCHANDLESTD, SQL_API_SQLALLOCHANDLE, SQL_API_SQLBINDPARAM,
    SQL_API_SQLCLOSECURSOR, SQL_API_SQLCOPYDESC, SQL_API_SQLENDTRAN, SQL_API_SQLFREEHANDLE,
    SQL_API_SQLGETCONNECTATTR, SQL_API_SQLGETDESCFIELD, SQL_API_SQLGETDESCREC,
    SQL_API_SQLGETDIAGFIELD, SQL_API_SQLGETDIAGREC, SQL_API_SQLGETENVATTR, SQL_API_SQLGETSTMTATTR,
    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLSETDESCFIELD, SQL_API_SQLSETDESCREC,
    SQL_API_SQLSETENVATTR, SQL_API_SQLSETSTMTATTR, SQL_API_SQLFETCHSCROLL, SQL_API_SQLCANCELHANDLE,
};

constexpr std::array<uint16_t, kFunctionBitmapWords> BuildFunctionBitmap() {
  std::array<uint16_t, kFunctionBitmapWords> words{};
  // The quotient picks the word and the remainder the bit: SQL_API_SQLGETFUNCTIONS is 44, so it
  // sets bit 12 of word 2. With 250 words the ids must stay below 4000.
  for (int f : kImplementedFunctions) words[f / 16] |= uint16_t(1u << (f % 16));
  return words;
}

}  // namespace

// The extern declarations in the header give these const arrays external linkage. Without that
// include they would be local to this source file.
const std::array<InfoEntry, kInfoTableSize> GetInfoTable = BuildInfoTable();
const std::array<uint16_t, kFunctionBitmapWords> SupportedFunctionsBitmap = BuildFunctionBitmap();

// Maps three number ranges onto one dense table. Type 115 stays 115, 10000 becomes 174, 10022
// becomes 196, and 1199 becomes 197. The result is not checked against the table size: 1201 gives
// 199, one past the end, so the caller has to compare before it indexes.
int InfoEntryIndex(uint16_t infoType) {
  // This must come first. Left as it is, 65003 would reach the last line and give 64001, far
  // beyond the table.
  if (infoType == kInfoOuterJoinsPreRelease) infoType = SQL_OJ_CAPABILITIES;
  // The X/Open types follow the ODBC ones below 174, the driver's own
  // follow those.
  if (infoType >= SQL_XOPEN_CLI_YEAR && infoType <= SQL_MAX_ASYNC_CONCURRENT_STATEMENTS)
    return infoType - SQL_XOPEN_CLI_YEAR + 174;
  // The X/Open range was taken out above, so what is left below 1199 uses its own number as index.
  if (infoType < kInfoDriverFirst) return infoType;
  return infoType - kInfoDriverFirst + 197;
}

// A true result says that the id exists, not that the driver implements it:
// SQL_API_SQLCANCELHANDLE is known here but has no bit in the bitmap.
bool IsKnownFunctionId(int functionId) {
  for (int f : kKnownFunctions)
    if (f == functionId) return true;
  return false;
}
