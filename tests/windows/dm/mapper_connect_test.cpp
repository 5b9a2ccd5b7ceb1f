// The mapper's connect path through its exports: the string the stand-in
// receives, options from data sources (user and system), the version probe,
// the logon prompt and its message boxes, isolation and information answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mapper_dm.h"
#include "window_driver.h"

namespace {

const wchar_t kOdbcIni[] = L"Software\\ODBC\\ODBC.INI\\";

// A data source section written straight into the registry (HKCU for a
// user data source, HKLM for a system one).
struct DataSource {
  DataSource(HKEY root, const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> values,
             bool keep = false)
      : root(root), key(kOdbcIni + name), keep(keep) {
    RegDeleteTreeW(root, key.c_str());
    for (const auto& v : values)
      RegSetKeyValueW(root, key.c_str(), v.first.c_str(), REG_SZ, v.second.c_str(),
                      static_cast<DWORD>((v.second.size() + 1) * sizeof(wchar_t)));
  }
  ~DataSource() {
    if (!keep) RegDeleteTreeW(root, key.c_str());
  }
  bool hasValue(const wchar_t* name) const {
    return RegGetValueW(root, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }
  HKEY root;
  std::wstring key;
  bool keep;
};

SQLWCHAR* w(const wchar_t* t) { return reinterpret_cast<SQLWCHAR*>(const_cast<wchar_t*>(t)); }

class MapperConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
    ASSERT_TRUE(standin.bind());
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    realDbc = standin.last("SQLAllocHandle").handle2;
  }
  void TearDown() override {
    if (dbc) dm.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env) dm.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN connect(const wchar_t* text, SQLUSMALLINT completion = SQL_DRIVER_NOPROMPT, HWND window = nullptr,
                    SQLSMALLINT length = SQL_NTS) {
    return dm.SQLDriverConnectW(dbc, window, w(text), length, nullptr, 0, nullptr, completion);
  }
  // What the platform driver's SQLDriverConnectW received last.
  std::wstring received() { return standin.last("SQLDriverConnectW").text; }
  int platformConnects() { return standin.callCount("SQLDriverConnectW"); }
  std::wstring state(SQLSMALLINT record = 1, std::wstring* text = nullptr) {
    SQLWCHAR s[6] = {}, t[600] = {};
    SQLINTEGER native = 0;
    if (!SQL_SUCCEEDED(dm.SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, record, s, &native, t, 600, nullptr))) return L"none";
    if (text) *text = reinterpret_cast<wchar_t*>(t);
    return reinterpret_cast<wchar_t*>(s);
  }
  std::wstring driverName() {
    SQLWCHAR name[64] = {};
    SQLSMALLINT length = 0;
    dm.SQLGetInfoW(dbc, SQL_DRIVER_NAME, name, sizeof name, &length);
    return reinterpret_cast<wchar_t*>(name);
  }
  SQLUINTEGER isolationOptions() {
    SQLUINTEGER v = 0x0F;
    standin.setInfo(SQL_TXN_ISOLATION_OPTION, L"");
    dm.SQLGetInfoW(dbc, SQL_TXN_ISOLATION_OPTION, &v, 4, nullptr);
    return v;
  }

  MapperDm dm;
  StandinControl standin;
  SQLHANDLE env = nullptr, dbc = nullptr;
  void* realDbc = nullptr;
};

// ---- the connection string ----

TEST_F(MapperConnect, OptionKeysAreTakenOutBeforeThePlatformSeesTheString) {
  struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"DSN=w2_none;PV=1;UID=u", L"DSN=w2_none;UID=u"},
      {L"UID=PV;PWD={a;b}", L"UID=PV;PWD={a;b}"},
      {L"SRVR=h;SRVR=k", L"SERVER=h;SRVR=k"},
      {L"UID=srvr", L"UID=srvr"},
      {L"UID=u;DSN=x", L"UID=u;DSN=x"},
      {L"SSS=2;Server=s", L"Server=s"},
      {L"STSESS=5;RMSDN=1;SNPGT38=1;RDTT=0;FTWFSAT=1;FTSWTZAT=1;Server=s", L"Server=s"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(SQL_SUCCESS, connect(c.in)) << c.in;
    EXPECT_EQ(std::wstring(c.out), received()) << c.in;
    EXPECT_EQ(SQL_DRIVER_NOPROMPT, standin.last("SQLDriverConnectW").args[4]);
    ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
  }
  // RMSDN=1 of the last string is in effect.
  EXPECT_EQ(L"SQLSRV32.DLL", driverName());
}

TEST_F(MapperConnect, BadOptionValueFailsBeforeThePlatformCall) {
  struct {
    const wchar_t* in;
    const wchar_t* state;
  } cases[] = {{L"Server=s;PV=abc", L"22018"}, {L"SSS=99999999999", L"22003"}, {L"Server=s;garbage", L"HY000"}};
  for (const auto& c : cases) {
    int before = platformConnects();
    EXPECT_EQ(SQL_ERROR, connect(c.in)) << c.in;
    EXPECT_EQ(before, platformConnects()) << c.in;
    std::wstring text;
    EXPECT_EQ(std::wstring(c.state), state(1, &text)) << c.in;
    EXPECT_NE(std::wstring::npos, text.find(L"[Velmark]")) << text;
  }
  // The options stay as they were: the driver name is the mapper's own.
  EXPECT_EQ(L"marl27.dll", driverName());
}

// ---- options from data sources ----

// User data sources through the system's installer (the installer's modes
// are checked from inside, with an installer of the tests' own).
TEST_F(MapperConnect, OptionsFromTheDataSourceAndNoRegistryWrite) {
  DataSource name(HKEY_CURRENT_USER, L"w2_opt_name", {{L"Driver", L"marl"}, {L"ReportMSDriverName", L"1"}});
  DataSource sss(HKEY_CURRENT_USER, L"w2_opt_sss",
                 {{L"Driver", L"marl"}, {L"SnapshotSerializable", L"1"}, {L"ReportMSDriverName", L"0"}});
  // Kept after the test: `reg query` can look for a value written there.
  DataSource conn(HKEY_CURRENT_USER, L"w2_conn", {{L"Driver", L"marl"}, {L"Server", L"s"}}, true);
  standin.setInfo(SQL_DBMS_VER, L"10.50.1600");

  ASSERT_EQ(SQL_SUCCESS, connect(L"DSN=w2_opt_name"));
  EXPECT_EQ(L"SQLSRV32.DLL", driverName());
  ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));

  // Serializable becomes snapshot on this server; every option is read
  // again, so the driver name is the mapper's own.
  ASSERT_EQ(SQL_SUCCESS, connect(L"DSN=w2_opt_sss"));
  EXPECT_EQ(L"marl27.dll", driverName());
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION,
                                                reinterpret_cast<SQLPOINTER>(SQL_TXN_SERIALIZABLE), 0));
  EXPECT_EQ(L"SET TRANSACTION ISOLATION LEVEL SNAPSHOT ", std::wstring(standin.last("SQLExecDirectW").text));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));

  // SQLConnectW reads the data source too.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLConnectW(dbc, w(L"w2_opt_name"), SQL_NTS, nullptr, 0, nullptr, 0));
  EXPECT_EQ(L"SQLSRV32.DLL", driverName());
  ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));

  ASSERT_EQ(SQL_SUCCESS, connect(L"DSN=w2_conn;SSS=1"));
  EXPECT_FALSE(conn.hasValue(L"SnapshotSerializable"));
  standin.setNextResult("SQLDriverConnectW", SQL_ERROR);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
  EXPECT_EQ(SQL_ERROR, connect(L"DSN=w2_conn;SSS=0"));
  EXPECT_FALSE(conn.hasValue(L"SnapshotSerializable"));
}

TEST_F(MapperConnect, DataSourceValueThatIsNotANumberIsAWarning) {
  DataSource user(HKEY_CURRENT_USER, L"w2_opt_bad", {{L"Driver", L"marl"}, {L"PadVarbinary", L"lots"}});
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, connect(L"DSN=w2_opt_bad"));
  std::wstring text;
  EXPECT_EQ(L"22018", state(1, &text));
  EXPECT_NE(std::wstring::npos, text.find(L"lots")) << text;
}

// ---- the version probe ----

TEST_F(MapperConnect, VersionProbedOncePerConnectAndAgainAfterDisconnect) {
  struct {
    const wchar_t* version;
    bool snapshotBit;
  } cases[] = {{L"08.00.2039", false}, {L"09.00.1399", true}, {L"10.00.1600", true}};
  for (const auto& c : cases) {
    standin.setInfo(SQL_DBMS_VER, c.version);
    int before = standin.callCount("SQLGetInfoW");
    ASSERT_EQ(SQL_SUCCESS, connect(L"Server=s"));
    EXPECT_EQ(before + 1, standin.callCount("SQLGetInfoW")) << c.version;
    EXPECT_EQ(SQL_DBMS_VER, standin.last("SQLGetInfoW").args[0]);
    EXPECT_EQ(c.snapshotBit, (isolationOptions() & 32) != 0) << c.version;
    // A second attempt on the connected wrapper asks nothing new.
    before = standin.callCount("SQLGetInfoW");
    connect(L"Server=s");
    EXPECT_EQ(before, standin.callCount("SQLGetInfoW")) << c.version;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
  }
}

TEST_F(MapperConnect, BrowseConnectPassesItsStringAndProbesOnlyWhenConnected) {
  standin.setInfo(SQL_DBMS_VER, L"09.00.1399");
  SQLWCHAR out[64] = {};
  SQLSMALLINT outLength = 0;
  // A step that needs more: the string and the output buffer pass as they
  // are (no option is taken out), nothing is probed, the platform's record
  // is read through the mapper with its brand word.
  standin.setNextResult("SQLBrowseConnectW", SQL_NEED_DATA);
  standin.queueDiag(realDbc, L"01000", 0, L"[Stubvendr]more needed");
  int probes = standin.callCount("SQLGetInfoW");
  EXPECT_EQ(SQL_NEED_DATA, dm.SQLBrowseConnectW(dbc, w(L"DRIVER={x};PV=1"), SQL_NTS, out, 64, &outLength));
  StandinCall call = standin.last("SQLBrowseConnectW");
  EXPECT_EQ(realDbc, call.handle);
  EXPECT_EQ(std::wstring(L"DRIVER={x};PV=1"), call.text);
  EXPECT_EQ(reinterpret_cast<long long>(out), call.args[0]);
  EXPECT_EQ(64, call.args[1]);
  EXPECT_EQ(reinterpret_cast<long long>(&outLength), call.args[2]);
  EXPECT_EQ(probes, standin.callCount("SQLGetInfoW"));
  std::wstring text;
  EXPECT_EQ(L"01000", state(1, &text));
  EXPECT_EQ(L"[Zel]more needed", text);
  // A failed step returns the platform's answer as it is.
  standin.setNextResult("SQLBrowseConnectW", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLBrowseConnectW(dbc, w(L"SERVER=s"), SQL_NTS, out, 64, &outLength));
  EXPECT_EQ(probes, standin.callCount("SQLGetInfoW"));
  // The last step connects: its warnings are copied into the connection's
  // list (answered by the mapper from then on) and the server is probed.
  standin.setNextResult("SQLBrowseConnectW", SQL_SUCCESS_WITH_INFO);
  standin.queueDiag(realDbc, L"01000", 5701, L"[Stubvendr]Changed database context");
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLBrowseConnectW(dbc, w(L"UID=u;PWD=p"), SQL_NTS, out, 64, &outLength));
  EXPECT_EQ(probes + 1, standin.callCount("SQLGetInfoW"));
  EXPECT_EQ(SQL_DBMS_VER, standin.last("SQLGetInfoW").args[0]);
  int platformReads = standin.callCount("SQLGetDiagRecW");
  EXPECT_EQ(L"01000", state(1, &text));
  EXPECT_EQ(L"[Zel]Changed database context", text);
  EXPECT_EQ(L"none", state(2));
  EXPECT_EQ(platformReads, standin.callCount("SQLGetDiagRecW"));
  EXPECT_TRUE((isolationOptions() & 32) != 0);  // the probed 2005 server
  // The next browse clears that list before it forwards.
  standin.setNextResult("SQLBrowseConnectW", SQL_NEED_DATA);
  EXPECT_EQ(SQL_NEED_DATA, dm.SQLBrowseConnectW(dbc, w(L"SERVER=t"), SQL_NTS, out, 64, &outLength));
  EXPECT_EQ(L"none", state(1));
}

// ---- attributes and information ----

TEST_F(MapperConnect, IsolationSnapshotTable) {
  struct {
    SQLINTEGER attribute;
    SQLUINTEGER value;
    const wchar_t* sss;  // in the string
    const wchar_t* version;
    bool connected;
    bool snapshot;  // the statement runs instead of forwarding
  } cases[] = {
      {SQL_ATTR_TXN_ISOLATION, 8, L"1", L"09.00", true, true},
      {SQL_ATTR_TXN_ISOLATION, 8, L"0", L"09.00", true, false},
      {SQL_ATTR_TXN_ISOLATION, 8, L"2", L"10.00", true, false},
      {SQL_ATTR_TXN_ISOLATION, 8, L"1", L"08.00", true, false},
      {SQL_ATTR_TXN_ISOLATION, 32, L"0", L"09.00", true, true},
      {1227, 32, L"0", L"10.00", true, true},
      {1227, 8, L"1", L"10.00", true, false},  // only attribute 108 maps serializable
      {SQL_ATTR_TXN_ISOLATION, 32, L"0", L"10.00", false, false},
  };
  for (const auto& c : cases) {
    standin.setInfo(SQL_DBMS_VER, c.version);
    std::wstring text = std::wstring(L"Server=s;SSS=") + c.sss;
    ASSERT_EQ(SQL_SUCCESS, connect(text.c_str()));
    if (!c.connected) {
      ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
    }
    int execs = standin.callCount("SQLExecDirectW");
    int sets = standin.callCount("SQLSetConnectAttrW");
    EXPECT_EQ(SQL_SUCCESS, dm.SQLSetConnectAttrW(dbc, c.attribute, reinterpret_cast<SQLPOINTER>(SQLULEN{c.value}), 0));
    EXPECT_EQ(c.snapshot ? execs + 1 : execs, standin.callCount("SQLExecDirectW")) << c.attribute << " " << c.value;
    EXPECT_EQ(c.snapshot ? sets : sets + 1, standin.callCount("SQLSetConnectAttrW")) << c.attribute << " " << c.value;
    SQLUINTEGER answered = 0;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, &answered, 4, nullptr));
    EXPECT_EQ(c.snapshot ? 32u : c.value, answered) << c.attribute << " " << c.value;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
    // Forgotten at disconnect: the platform driver is asked again.
    int gets = standin.callCount("SQLGetConnectAttrW");
    dm.SQLGetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, &answered, 4, nullptr);
    EXPECT_EQ(gets + 1, standin.callCount("SQLGetConnectAttrW"));
  }
}

TEST_F(MapperConnect, IsolationSnapshotFailureRemembersNothingAndFreesItsStatement) {
  standin.setInfo(SQL_DBMS_VER, L"10.00");
  ASSERT_EQ(SQL_SUCCESS, connect(L"Server=s"));
  standin.setNextResult("SQLExecDirectW", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLSetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(32), 0));
  EXPECT_EQ(0, standin.liveHandles(SQL_HANDLE_STMT));
  EXPECT_EQ(0, standin.callCount("SQLSetConnectAttrW"));
  SQLUINTEGER answered = 0;
  dm.SQLGetConnectAttrW(dbc, SQL_ATTR_TXN_ISOLATION, &answered, 4, nullptr);
  EXPECT_EQ(1, standin.callCount("SQLGetConnectAttrW")) << "nothing remembered after a failure";
}

TEST_F(MapperConnect, IgnoredAttributesNeverReachThePlatform) {
  for (SQLINTEGER a : {1041, 1042}) {
    EXPECT_EQ(SQL_SUCCESS, dm.SQLSetConnectAttrW(dbc, a, reinterpret_cast<SQLPOINTER>(1), 0));
  }
  EXPECT_EQ(0, standin.callCount("SQLSetConnectAttrW"));
}

TEST_F(MapperConnect, InfoAnswersAndSmallBuffers) {
  SQLWCHAR text[64] = {};
  SQLSMALLINT length = -1;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetInfoW(dbc, SQL_DRIVER_VER, text, sizeof text, &length));
  std::wstring version = reinterpret_cast<wchar_t*>(text);
  std::string expected = dm.getFileVersionString();
  EXPECT_EQ(std::wstring(expected.begin(), expected.end()), version);
  EXPECT_EQ(static_cast<SQLSMALLINT>(version.size() * 2), length);
  // The length is given also without a buffer; a cut answer says so.
  length = -1;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetInfoW(dbc, SQL_DRIVER_NAME, nullptr, 0, &length));
  EXPECT_EQ(20, length);  // "marl27.dll"
  SQLWCHAR small[4] = {1, 1, 1, 1};
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLGetInfoW(dbc, SQL_DRIVER_NAME, small, 8, &length));
  EXPECT_EQ(L"mar", std::wstring(reinterpret_cast<wchar_t*>(small)));
  EXPECT_EQ(L"01004", state());
  SQLUINTEGER v = 0;
  length = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetInfoW(dbc, 1029, &v, 4, &length));
  EXPECT_EQ(7u, v);
  EXPECT_EQ(4, length);
  EXPECT_EQ(0, standin.callCount("SQLGetInfoW"));
}

TEST_F(MapperConnect, InfoOdbcVersionSeenChoosesTheSqlstateOf1105) {
  SQLINTEGER version = SQL_OV_ODBC3;  // the stand-in leaves the buffer as it is
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 4, nullptr));
  standin.queueDiag(realDbc, L"42000", 1105, L"[Microsoft][SQL Server]full");
  dm.SQLGetFunctions(dbc, 1, nullptr);  // a forwarded call on the connection posts it
  EXPECT_EQ(L"HY000", state());
}

// ---- the prompt ----

struct OwnerWindow {
  OwnerWindow() {
    window = CreateWindowExW(0, L"STATIC", L"w2 owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                             nullptr, nullptr, nullptr);
  }
  ~OwnerWindow() { DestroyWindow(window); }
  HWND window;
};

TEST_F(MapperConnect, NoPromptFailureShowsNoWindow) {
  OwnerWindow owner;
  standin.setNextResult("SQLDriverConnectW", SQL_ERROR);
  standin.queueDiag(realDbc, L"28000", 18456, L"[Microsoft][SQL Server]Login failed");
  // A box or dialog would block this call: it returns at once.
  EXPECT_EQ(SQL_ERROR, connect(L"Server=s;UID=u;PWD=wrong", SQL_DRIVER_NOPROMPT, owner.window));
  EXPECT_EQ(1, platformConnects());
  std::wstring text;
  EXPECT_EQ(L"28000", state(1, &text));
  EXPECT_EQ(L"[Zel][SQL Server]Login failed", text);
}

TEST_F(MapperConnect, CompleteFailureShowsTheRecordsThenTheLogonDialog) {
  OwnerWindow owner;
  standin.setNextResult("SQLDriverConnectW", SQL_ERROR);
  standin.queueDiag(realDbc, L"28000", 18456, L"first record");
  standin.queueDiag(realDbc, L"42000", 4060, L"second record");
  std::vector<std::wstring> boxes;
  std::wstring userShown;
  {
    windriver::WindowDriverThread driver([&] {
      for (int i = 0; i < 2; ++i) {
        HWND box = windriver::waitForWindow(L"Test Connect Error");
        if (!box) return;
        boxes.push_back(windriver::messageBoxText(box));
        windriver::click(box, IDOK);
        for (int t = 0; t < 500 && IsWindow(box); ++t) Sleep(10);
      }
      HWND dialog = windriver::waitForWindow(L"SQL Server Login");
      if (!dialog) return;
      userShown = windriver::text(dialog, 308);
      windriver::setText(dialog, 300, L"right");
      windriver::click(dialog, IDOK);
    });
    EXPECT_EQ(SQL_SUCCESS, connect(L"Server=s;UID=u;PWD=wrong", SQL_DRIVER_COMPLETE, owner.window));
  }
  EXPECT_EQ((std::vector<std::wstring>{L"first record", L"second record"}), boxes);
  EXPECT_EQ(L"u", userShown);
  EXPECT_EQ(2, platformConnects());
  EXPECT_EQ(L"Server=s;UID=u;PWD=right", received());
  EXPECT_EQ(SQL_DRIVER_NOPROMPT, standin.last("SQLDriverConnectW").args[4]);
}

TEST_F(MapperConnect, PromptPrefillsFromStringDataSourceAndLastUserAndKeepsUtf16) {
  DataSource user(HKEY_CURRENT_USER, L"w2_prompt",
                  {{L"Driver", L"marl"}, {L"LastUser", L"last"}, {L"Server", L"dsn_server"}});
  std::wstring server, uid, database;
  LRESULT trusted = -1;
  {
    windriver::WindowDriverThread driver([&] {
      HWND dialog = windriver::waitForWindow(L"SQL Server Login");
      if (!dialog) return;
      server = windriver::text(dialog, 304);
      uid = windriver::text(dialog, 308);
      database = windriver::text(dialog, 305);
      trusted = windriver::send(GetDlgItem(dialog, 324), BM_GETCHECK, 0, 0, "BM_GETCHECK");
      windriver::setText(dialog, 300, L"p\x4E2Dq");
      windriver::click(dialog, IDOK);
    });
    EXPECT_EQ(SQL_SUCCESS, connect(L"DSN=w2_prompt;DB=dbx", SQL_DRIVER_PROMPT));
  }
  EXPECT_EQ(L"dsn_server", server);
  EXPECT_EQ(L"last", uid);
  EXPECT_EQ(L"dbx", database);
  EXPECT_EQ(BST_UNCHECKED, trusted);
  // DB is gone, UID and PWD are there; the password arrives as typed.
  EXPECT_EQ(L"DSN=w2_prompt;Server=dsn_server;UID=last;PWD=p\x4E2Dq;Database=dbx", received());
}

// A failed attempt that may prompt, with a string the dialog is never shown
// for (empty, null, length 0, or only the mapper's own options): the call
// returns the platform's failure after one attempt, with no box or dialog,
// with and without a window.
TEST_F(MapperConnect, FailureWithAnEmptyStringReturnsWithoutRetrying) {
  OwnerWindow owner;
  std::atomic<bool> stop{false};
  std::atomic<int> windows{0};
  windriver::WindowDriverThread driver([&] {
    while (!stop) {
      for (const wchar_t* title : {L"Test Connect Error", L"SQL Server Login"})
        if (HWND w = windriver::waitForWindow(title, 100)) {
          ++windows;
          windriver::click(w, IDCANCEL);
          for (int t = 0; t < 500 && IsWindow(w); ++t) Sleep(10);
        }
    }
  });
  struct Case {
    const wchar_t* text;
    SQLSMALLINT length;
  } cases[] = {{L"", SQL_NTS}, {nullptr, 0}, {L"Server=s;UID=u", 0}, {L"PV=1", SQL_NTS}};
  for (HWND window : {static_cast<HWND>(nullptr), owner.window})
    for (SQLUSMALLINT completion : {SQL_DRIVER_COMPLETE, SQL_DRIVER_PROMPT, SQL_DRIVER_COMPLETE_REQUIRED})
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : L"(null)") << " length " << c.length << " completion "
                                        << completion << (window ? " with a window" : ""));
        int before = platformConnects();
        // The failure is for one attempt: a retry would connect.
        standin.setNextResult("SQLDriverConnectW", SQL_ERROR);
        standin.queueDiag(realDbc, L"08001", 17, L"[Microsoft][SQL Server]No server");
        EXPECT_EQ(SQL_ERROR, connect(c.text, completion, window, c.length));
        EXPECT_EQ(before + 1, platformConnects());
        EXPECT_EQ(L"08001", state());
      }
  stop = true;
  EXPECT_EQ(0, windows.load());
}

TEST_F(MapperConnect, PromptCancelledOrEmptyString) {
  {
    windriver::WindowDriverThread driver([] {
      HWND dialog = windriver::waitForWindow(L"SQL Server Login");
      if (dialog) windriver::click(dialog, IDCANCEL);
    });
    EXPECT_EQ(SQL_NO_DATA, connect(L"Server=s", SQL_DRIVER_PROMPT));
  }
  EXPECT_EQ(0, platformConnects());
  EXPECT_EQ(L"none", state()) << "nothing posted for a cancel";
  // A string of length 0: no dialog, the platform driver is asked as it is.
  EXPECT_EQ(SQL_SUCCESS, connect(L"Server=s", SQL_DRIVER_PROMPT, nullptr, 0));
  EXPECT_EQ(1, platformConnects());
  EXPECT_EQ(L"", received());
}

}  // namespace
