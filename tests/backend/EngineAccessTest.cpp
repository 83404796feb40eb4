// What the backend tracers read of the engine, read the way they read it:
// from handlers registered in the tracer table and called by the execute
// hooks for real calls of the stand-in engine. Plain values and
// hand-made frames cover what a scenario cannot reach.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "backend/BackendEngineAccess.h"
#include "common/HookedEngineTest.h"

namespace {

using registry_test::BackendEvent;
using registry_test::drainBackendEvents;

// A file-wide alias for the agent globals; SetUp turns the database and HTTP backend switches on
// through it.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The handlers of the test tracer run what the test gives them.
std::function<int64_t(uint64_t, const char *, zend_execute_data *)> gStart;
// The handlers each test sets for itself. Its lambdas capture that test's locals by reference, so
// SetUp and TearDown both clear these, and a handler can never outlive its test.
std::function<int64_t(uint64_t, int, const char *, zend_execute_data *)> gFinish;

// The only start handler registered for every traced name. It forwards to whatever gStart holds
// and returns 0 when a test has set none.
int64_t testStart(uint64_t seq, const char *name, zend_execute_data *frame) {
  return gStart ? gStart(seq, name, frame) : 0;
}
// The finish counterpart. `used` tells whether the caller takes the result; in the tests below it
// is 1 for an assigned internal call and 0 otherwise.
int64_t testFinish(uint64_t seq, int used, const char *name, zend_execute_data *frame) {
  return gFinish ? gFinish(seq, used, name, frame) : 0;
}

// Request startup and shutdown callbacks of the test module. They only pass on to
// HookedEngineTest's stack hooks and report SUCCESS.
int requestStart(int, int) {
  HookedEngineTest::stackRequestStart();
  return SUCCESS;
}
// Paired with requestStart, so every request that pushes the stack pops it again.
int requestEnd(int, int) {
  HookedEngineTest::stackRequestEnd();
  return SUCCESS;
}

// clang-format off
zend_module_entry gModule = {
    STANDARD_MODULE_HEADER, "backend_access_test", nullptr, nullptr, nullptr, requestStart,
    requestEnd, nullptr, "1.0", NO_MODULE_GLOBALS, nullptr, 0, 0, nullptr, 0, ZEND_MODULE_BUILD_ID};
// clang-format on

std::string request(const std::string &body, const std::string &extra = "") {
  // `extra` is spliced straight after the opening brace, so a non-empty one must end with a comma.
  // The "classes" and "functions" texts passed below all end with ", ".
  return std::string("{") + extra +
         R"("requests": [{"file": "/var/www/html/index.php", "server": {"SCRIPT_NAME": "/index.php"},
             "body": )" +
         body + "}]}";
}

// A value with its identity, so that one object or resource can be told
// from another.
std::string shown(const zval *z) {
  // `text` renders the value, and a non-zero identity is appended after "#". A resource numbered 1
  // shows as "resource(1)#1"; strings, numbers and nulls have identity 0 and show no suffix.
  std::string out = text(z);
  if (getObjectId(z) != 0) out += "#" + std::to_string(getObjectId(z));
  return out;
}

// Starts a hooked engine whose tracer table routes five traced names to the one pair of handlers
// above, which then run whatever the test installs.
class EngineAccess : public HookedEngineTest {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE ends SetUp at once if the engine fails to start, so no tracer is
    // registered on a dead engine.
    ASSERT_NO_FATAL_FAILURE(startHooked(&gModule, {{"display_errors", "0"}}, false));
    g.dbBackendSupport = g.httpBackendSupport = true;
    // The tables must exist before registering. All five names share testStart and testFinish, so
    // a handler tells calls apart by the name it receives, in the "Class::method" form for
    // methods.
    orvoPhpAgentCreateTracerTables();
    for (const char *name : {"mysqli_query", "mysqli::query", "PDO::query", "PDO::__construct",
                             "Guzzle\\Http\\Client::get"})
      orvoPhpAgentRegisterTracer(name, testStart, testFinish);
    // Cleared after registration so that a test's own handlers take effect only from its body on.
    gStart = nullptr;
    gFinish = nullptr;
  }

  void TearDown() override {
    // The engine is shut down first; handlers still set could run during that shutdown.
    HookedEngineTest::TearDown();
    gStart = nullptr;
    gFinish = nullptr;
  }

  // Runs one request, then drains the backend events it produced, so each call returns only its
  // own run's events.
  std::vector<BackendEvent> events(const std::string &json) {
    run(json);
    return drainBackendEvents();
  }
};

TEST_F(EngineAccess, AnInternalCallShowsItsArgumentsObjectAndResult) {
  std::vector<std::string> seen;
  gStart = [&](uint64_t, const char *name, zend_execute_data *frame) -> int64_t {
    std::string line = std::string(name) + " args " + std::to_string(getExecuteArgCount(frame));
    for (int i = 0; i < 3; ++i) line += " " + shown(getExecuteArgument(frame, i));
    line += " on " + shown(getCallObject(frame));
    seen.push_back(line);
    return 1;
  };
  // Records whether the result was used and what getReturnValue gives for that flag.
  gFinish = [&](uint64_t, int used, const char *name, zend_execute_data *frame) -> int64_t {
    seen.push_back(std::string(name) + " used " + std::to_string(used) + " gives " +
                   shown(getReturnValue(frame, used)));
    return 1;
  };
  // A resource and an object both numbered 1 would hide a mix-up: the
  // object comes second.
  events(request(R"([
      {"set": "link", "value": {"resource": "mysql link"}},
      {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT 1"], "return": "rows", "as": "r"},
      {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT 2"], "return": "rows"},
      {"new": "stdClass", "as": "pad"},
      {"new": "mysqli", "as": "db"},
      {"internal": "query", "class": "mysqli", "object": {"var": "db"}, "args": ["SELECT 3"],
       "return": false, "as": "q"},
      {"internal": "query", "class": "mysqli", "object": {"var": "db"}, "args": []},
      {"new": "PDO", "as": "pdo", "constructor": "internal", "args": ["mysql:host=db1"]}])"));
  // For an unused method result, getReturnValue falls back to the call object, mysqli#2. A plain
  // function has no such fallback.
  EXPECT_EQ(std::vector<std::string>({
                "mysqli_query args 2 resource(1)#1 SELECT 1 <none> on <none>",
                "mysqli_query used 1 gives rows",
                "mysqli_query args 2 resource(1)#1 SELECT 2 <none> on <none>",
                // Unused result: a plain function has no object to give.
                "mysqli_query used 0 gives <none>",
                "mysqli::query args 1 SELECT 3 <none> <none> on object(mysqli)#2",
                "mysqli::query used 1 gives false",
                "mysqli::query args 0 <none> <none> <none> on object(mysqli)#2",
                "mysqli::query used 0 gives object(mysqli)#2",
                // A constructor gives the object it made.
                "PDO::__construct args 1 mysql:host=db1 <none> <none> on object(PDO)#3",
                "PDO::__construct used 0 gives object(PDO)#3",
            }),
            seen);
}

TEST_F(EngineAccess, AUserMethodsFinishReadsItsReturnValueAndArguments) {
  std::vector<std::string> seen;
  gStart = [&](uint64_t, const char *, zend_execute_data *frame) -> int64_t {
    // The second argument is the options map. orvoValueArrayCount gives -1 when it is absent or
    // not an array, as the "/orders" call shows.
    const zval *options = getExecuteArgument(frame, 1);
    std::string line = "start " + shown(getExecuteArgument(frame, 0)) + " options " +
                       std::to_string(orvoValueArrayCount(options));
    if (options)
      line += " " + text(orvoValueArrayKey(options, "timeout")) + " " +
              text(orvoValueArrayKey(options, "missing"));
    seen.push_back(line);
    return 1;
  };
  gFinish = [&](uint64_t, int used, const char *, zend_execute_data *frame) -> int64_t {
    // getExecuteReturnValue sees what the method returned even though `used` is 0.
    // getReturnValue(frame, 0) on the same frame gives the call object instead.
    seen.push_back("finish " + std::to_string(used) + " returned " +
                   shown(getExecuteReturnValue(frame)) + " on " + shown(getCallObject(frame)) +
                   " " + shown(getReturnValue(frame, 0)));
    return 1;
  };
  events(request(R"([
      {"new": "Guzzle\\Http\\Client", "as": "client"},
      {"call": "get", "class": "Guzzle\\Http\\Client", "object": {"var": "client"},
       "args": ["/users", {"map": {"timeout": 5}}], "return": 25},
      {"call": "get", "class": "Guzzle\\Http\\Client", "object": {"var": "client"},
       "args": ["/orders"], "return": {"new": "Response"}, "as": "response"}])"));
  // The first result is used by nobody: the hook lends a slot so that the
  // finish handler still sees it. The second lands in the caller's slot.
  EXPECT_EQ(std::vector<std::string>({
                "start /users options 1 5 <none>",
                "finish 0 returned 25 on object(Guzzle\\Http\\Client)#1 "
                "object(Guzzle\\Http\\Client)#1",
                "start /orders options -1",
                "finish 0 returned object(Response)#2 on object(Guzzle\\Http\\Client)#1 "
                "object(Guzzle\\Http\\Client)#1",
            }),
            seen);
}

TEST_F(EngineAccess, DriverErrorFunctionsAreCalledUnlessAnExceptionIsPending) {
  std::vector<std::string> seen;
  // Every start is accepted so that every finish runs.
  gStart = [](uint64_t, const char *, zend_execute_data *) -> int64_t { return 1; };
  gFinish = [&](uint64_t, int, const char *name, zend_execute_data *frame) -> int64_t {
    zval *result = nullptr;
    std::string line = name;
    if (strcmp(name, "mysqli_query") == 0) {
      // Calls a function with the connection as its only argument. It returns 1 and fills `result`
      // when the function ran.
      const int called =
          callUserFunctionWithParam(getExecuteArgument(frame, 0), &result, "mysqli_error");
      line += " " + std::to_string(called) + " " + text(result);
      orvoReleaseValue(&result);
      line += " " + text(result);
      line += " / " + std::to_string(callUserFunctionWithParam(nullptr, &result, "mysqli_error"));
      line += " " + std::to_string(callUserFunctionWithParam(getExecuteArgument(frame, 0), &result,
                                                             "no_such_function"));
    } else {
      // Calls a method on the caller object. Index 2 of errorInfo's array is the driver's message;
      // a null object or an unknown method yields 0.
      const int called = callUserFunctionWithCaller(getCallObject(frame), &result, "errorInfo");
      line += " " + std::to_string(called) + " " + text(result);
      if (called) line += " " + text(orvoValueArrayIndex(result, 2));
      orvoReleaseValue(&result);
      line += " / " + std::to_string(callUserFunctionWithCaller(nullptr, &result, "errorInfo"));
      line += " " + std::to_string(
                        callUserFunctionWithCaller(getCallObject(frame), &result, "noSuchMethod"));
    }
    line += " " + text(result);
    seen.push_back(line);
    return 1;
  };
  // The script's stubs choose their results by identity. errorInfo answers with the error only
  // when `this` is $db, and mysqli_error only for $link; every other caller gets the plain
  // default.
  std::vector<BackendEvent> ev = events(request(
      R"([
      {"set": "link", "value": {"resource": "mysql link"}},
      {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT"], "return": false},
      {"new": "PDO", "as": "db"},
      {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT"], "return": false},
      {"try": [{"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["BAD"],
                "throws": {"class": "PDOException", "message": "Access denied", "code": 1045}}],
       "catch": [{"class": "PDOException", "as": "e", "body": []}]}])",
      R"("classes": {"PDO": {"methods": {"errorInfo": {"choose": [{"on": "this", "when": {"var": "db"},
                                                       "return": ["HY000", 1045, "Access denied"]}],
                                                       "return": ["00000", null, null]}}}},
         "functions": {"mysqli_error": {"choose": [{"when": {"var": "link"}, "return": "MySQL server has gone away"}],
                                        "return": ""}}, )"));
  // Only the first PDO query gets its errorInfo, and every failed call leaves `result` null.
  EXPECT_EQ(std::vector<std::string>({
                "mysqli_query 1 MySQL server has gone away <none> / 0 0 <none>",
                "PDO::query 1 array(3) Access denied / 0 0 <none>",
                // The driver threw: nothing can be called until it is caught.
                "PDO::query 0 <none> / 0 0 <none>",
            }),
            seen);
  // The error functions were called by the handlers, not by the script:
  // they leave no events of their own.
  std::vector<std::string> got;
  // Only the script's own frames appear: the entry as fnC and each traced return plus the script's
  // end as fnR.
  for (const BackendEvent &e : ev) got.push_back(e.brief());
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnR mysqli_query", "fnR PDO::query",
                                      "fnR PDO::query", "fnR /index.php"}),
            got);
}

TEST_F(EngineAccess, TheErrorPropertyIsReadSilently) {
  std::vector<std::string> seen;
  gStart = [](uint64_t, const char *, zend_execute_data *) -> int64_t { return 1; };
  gFinish = [&](uint64_t, int, const char *, zend_execute_data *frame) -> int64_t {
    // Reads the "error" property of the call object.
    const zval *error = readErrorProperty(getCallObject(frame));
    seen.push_back(text(error) + (orvoValueIsString(error) ? " string" : ""));
    return 1;
  };
  standin::Response response = run(request(
      R"([
      {"new": "mysqli", "as": "db", "properties": {"error": "Unknown database 'shop'"}},
      {"internal": "query", "class": "mysqli", "object": {"var": "db"}, "args": ["SELECT"]},
      {"new": "mysqli", "as": "ok"},
      {"internal": "query", "class": "mysqli", "object": {"var": "ok"}, "args": ["SELECT"]},
      {"new": "PDO", "as": "pdo"},
      {"internal": "query", "class": "PDO", "object": {"var": "pdo"}, "args": ["SELECT"]}])",
      R"("classes": {"PDO": {"properties": {"error": {"visibility": "protected", "value": "hidden"}}}}, )"));
  // A missing property gives a null value, not nullptr, and so shows "null". A protected one is
  // still read.
  EXPECT_EQ(std::vector<std::string>({"Unknown database 'shop' string", "null", "hidden string"}),
            seen);
  // The reads must leave no notice in the output.
  EXPECT_EQ(std::string::npos, response.body.find("Notice")) << response.body;
  // A null object yields nullptr.
  EXPECT_EQ(nullptr, readErrorProperty(nullptr));
}

TEST_F(EngineAccess, SendExceptionCarriesThePendingExceptionAndTheRecord) {
  gStart = [](uint64_t, const char *, zend_execute_data *) -> int64_t { return 1; };
  gFinish = [&](uint64_t seq, int, const char *name, zend_execute_data *frame) -> int64_t {
    // The record gets the URL, the SQL text of the first argument and the object's identity as
    // statement id.
    _OrvoPhpParams record =
        constructParams("mysql://db1:3306/shop", orvoValueString(getExecuteArgument(frame, 0)),
                        getObjectId(getCallObject(frame)));
    // sendException attaches whatever exception is pending at this finish, together with the
    // record, to the return event for this sequence number.
    sendException(&record, seq, name);
    return 2;
  };
  std::vector<BackendEvent> ev = events(request(R"([
      {"new": "PDO", "as": "db"},
      {"try": [{"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["BAD"],
                "line": 20, "throws": {"class": "PDOException", "message": "Access denied", "code": 1045}}],
       "catch": [{"class": "PDOException", "as": "e", "body": []}]},
      {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 1"]}])"));
  // The events are the script's call event, the two query returns and the script's return.
  ASSERT_EQ(4u, ev.size());
  // Sequence 2, because the script's own entry took 1. Statement id 1 is $db, the first object
  // made.
  const BackendEvent &failed = ev[1];
  EXPECT_EQ("fnR PDO::query", failed.brief());
  EXPECT_EQ(2u, failed.seq);
  EXPECT_EQ("PDOException", failed.excClass);
  EXPECT_EQ("Access denied", failed.excMsg);
  EXPECT_EQ("", failed.excFn);
  EXPECT_EQ("/var/www/html/index.php", failed.excFile);
  // The line comes from the throwing step's "line": 20 and the file from the request.
  EXPECT_EQ(20, failed.excLine);
  EXPECT_EQ(ORVO_PARAMS_SQL_BACKEND, failed.kind);
  EXPECT_EQ("mysql://db1:3306/shop", failed.url);
  EXPECT_EQ("BAD", failed.second);
  EXPECT_EQ(1u, failed.statementId);

  // After the catch no exception is pending, so this return carries empty exception fields but
  // still carries the record.
  const BackendEvent &ok = ev[2];
  EXPECT_EQ("fnR PDO::query", ok.brief());
  EXPECT_EQ(3u, ok.seq);
  EXPECT_EQ("", ok.excClass);
  EXPECT_EQ("", ok.excMsg);
  EXPECT_EQ("", ok.excFile);
  EXPECT_EQ(0, ok.excLine);
  EXPECT_EQ(ORVO_PARAMS_SQL_BACKEND, ok.kind);
  EXPECT_EQ("SELECT 1", ok.second);
}

// Frames made by hand: an argument area lent by the previous frame, and
// the result operand of the current instruction.
TEST(EngineAccessFrames, ArgumentsComeFromTheFrameOrItsPreviousOne) {
  zval first, second;
  INIT_ZVAL(first);
  ZVAL_LONG(&first, 10);
  INIT_ZVAL(second);
  ZVAL_LONG(&second, 20);
  // The count is stored as a pointer value in the slot the frame points at, and argument i lies
  // count − i slots below it. With count 2 at area[2], argument 0 is area[0] and argument 1 is
  // area[1].
  void *area[3] = {&first, &second, reinterpret_cast<void *>(2)};
  zend_execute_data previous, frame;
  memset(&previous, 0, sizeof(previous));
  memset(&frame, 0, sizeof(frame));
  frame.prev_execute_data = &previous;
  // The frame's own area is null here, so the previous frame's is used.
  previous.function_state.arguments = &area[2];

  EXPECT_EQ(&area[2], getExecuteArguments(&frame));
  EXPECT_EQ(2, getExecuteArgCount(&frame));
  EXPECT_EQ(&first, getExecuteArgument(&frame, 0));
  EXPECT_EQ(&second, getExecuteArgument(&frame, 1));
  // Indexes equal to the count or below zero give nullptr instead of reading past the area.
  EXPECT_EQ(nullptr, getExecuteArgument(&frame, 2));
  EXPECT_EQ(nullptr, getExecuteArgument(&frame, -1));

  // Its own area wins, even an empty one.
  void *empty[1] = {reinterpret_cast<void *>(0)};
  // A non-null area on the frame itself is chosen even though its count is 0.
  frame.function_state.arguments = &empty[0];
  EXPECT_EQ(0, getExecuteArgCount(&frame));
  EXPECT_EQ(nullptr, getExecuteArgument(&frame, 0));

  // Neither has one.
  previous.function_state.arguments = nullptr;
  frame.function_state.arguments = nullptr;
  EXPECT_EQ(nullptr, getExecuteArguments(&frame));
  EXPECT_EQ(0, getExecuteArgCount(&frame));
  EXPECT_EQ(nullptr, getExecuteArgument(&frame, 0));
  // A null frame is accepted and has no arguments.
  EXPECT_EQ(nullptr, getExecuteArguments(nullptr));
}

TEST(EngineAccessFrames, OnlyAVariableResultOperandHoldsTheReturnValue) {
  zval value;
  INIT_ZVAL(value);
  ZVAL_LONG(&value, 7);
  // The engine's layout: the temporaries just below the frame, named by
  // their (negative) byte offset from it.
  struct {
    temp_variable temps[2];
    zend_execute_data frame;
  } block;
  memset(&block, 0, sizeof(block));
  zend_execute_data &frame = block.frame;
  // Temporary 1 holds the value through its var.ptr.
  EX_TMP_VAR_NUM(&frame, 1)->var.ptr = &value;
  zend_op op;
  memset(&op, 0, sizeof(op));
  // The operand names that temporary by its byte offset from the frame, which is negative here
  // because the temporaries lie below it.
  op.result.var = static_cast<zend_uint>(
      reinterpret_cast<char *>(EX_TMP_VAR_NUM(&frame, 1)) - reinterpret_cast<char *>(&frame));
  frame.opline = &op;

  struct Case {
    int opType;
    bool gives;
  } cases[] = {
      {IS_VAR, true},      {IS_VAR | EXT_TYPE_UNUSED, true},
      {IS_TMP_VAR, false}, {IS_CV, false},
      {IS_UNUSED, false},  {IS_CONST, false},
      {0, false},
  };
  // Only IS_VAR operands give the pointer, with or without the EXT_TYPE_UNUSED flag. Temporaries,
  // compiled variables, constants and unused operands all give nullptr.
  for (const Case &c : cases)
    EXPECT_EQ(c.gives ? &value : nullptr, parse_return_ptr(c.opType, &op.result, &frame))
        << c.opType;

  // getReturnValue reads the result type and operand from the frame's current opline.
  op.result_type = IS_VAR;
  EXPECT_EQ(&value, getReturnValue(&frame, 1));
  op.result_type = IS_TMP_VAR;
  EXPECT_EQ(nullptr, getReturnValue(&frame, 1));
  // No current instruction: nothing to read.
  frame.opline = nullptr;
  // With no current instruction, both readers return nullptr rather than dereferencing the opline.
  EXPECT_EQ(nullptr, parse_return_ptr(IS_VAR, &op.result, &frame));
  EXPECT_EQ(nullptr, getReturnValue(&frame, 1));
  EXPECT_EQ(nullptr, getReturnValue(nullptr, 1));
}

TEST(EngineAccessValues, IdentitiesAndViewsOfPlainValues) {
  zval null, number, text, yes, no, resource, object;
  INIT_ZVAL(null);
  INIT_ZVAL(number);
  ZVAL_LONG(&number, 42);
  INIT_ZVAL(text);
  // The last argument 0 makes the string point at the literal; nothing here frees it.
  ZVAL_STRINGL(&text, "abc", 3, 0);
  INIT_ZVAL(yes);
  ZVAL_BOOL(&yes, 1);
  INIT_ZVAL(no);
  ZVAL_BOOL(&no, 0);
  INIT_ZVAL(resource);
  ZVAL_RESOURCE(&resource, 7);
  INIT_ZVAL(object);
  // A hand-made object with no handler table. getObjectId reads only its handle, 9.
  Z_TYPE(object) = IS_OBJECT;
  Z_OBJ_HANDLE(object) = 9;
  Z_OBJ_HT(object) = nullptr;

  struct Case {
    const zval *value;
    uint64_t id;
    bool isString, isTrue, isFalse, isObject, isLong;
  } cases[] = {
      {nullptr, 0, false, false, false, false, false},
      {&null, 0, false, false, false, false, false},
      {&number, 0, false, false, false, false, true},
      {&text, 0, true, false, false, false, false},
      {&yes, 0, false, true, false, false, false},
      {&no, 0, false, false, true, false, false},
      {&resource, 7, false, false, false, false, false},
      {&object, 9, false, false, false, true, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    // -1 is the value to check that orvoValueLong writes `n` only for a long.
    long n = -1;
    EXPECT_EQ(c.id, getObjectId(c.value)) << i;
    EXPECT_EQ(c.isString, orvoValueIsString(c.value) != 0) << i;
    EXPECT_EQ(c.isString, orvoValueString(c.value) != nullptr) << i;
    EXPECT_EQ(c.isTrue, orvoValueIsTrue(c.value) != 0) << i;
    EXPECT_EQ(c.isFalse, orvoValueIsFalse(c.value) != 0) << i;
    EXPECT_EQ(c.isObject, orvoValueIsObject(c.value) != 0) << i;
    EXPECT_EQ(c.isLong, orvoValueLong(c.value, &n) != 0) << i;
    EXPECT_EQ(c.isLong ? 42 : -1, n) << i;
    // None of these values is an array, so every array view fails the same way.
    EXPECT_EQ(-1, orvoValueArrayCount(c.value)) << i;
    EXPECT_EQ(nullptr, orvoValueArrayIndex(c.value, 0)) << i;
    EXPECT_EQ(nullptr, orvoValueArrayKey(c.value, "k")) << i;
  }
  EXPECT_STREQ("abc", orvoValueString(&text));

  // The connection key is remembered only when asked, and a value without
  // identity is remembered as 0 too.
  connKey = 5;
  EXPECT_EQ(7u, getKeyFromConnection(&resource, 0));
  EXPECT_EQ(5u, connKey);
  EXPECT_EQ(9u, getKeyFromConnection(&object, 1));
  EXPECT_EQ(9u, connKey);
  EXPECT_EQ(0u, getKeyFromConnection(&text, 1));
  EXPECT_EQ(0u, connKey);

  // Releasing a null pointer, or through a null slot, is accepted and does nothing.
  zval *none = nullptr;
  orvoReleaseValue(&none);
  orvoReleaseValue(nullptr);
  // `result` is preset so the test shows that a failed call resets it to nullptr.
  zval *result = &number;
  EXPECT_EQ(0, callUserFunctionWithParam(nullptr, &result, "strlen"));
  EXPECT_EQ(nullptr, result);
  result = &number;
  EXPECT_EQ(0, callUserFunctionWithCaller(nullptr, &result, "errorInfo"));
  EXPECT_EQ(nullptr, result);
}

}  // namespace
