// What a module sees of a request as the engine runs it: exception details
// behind property visibility, calls refused while an exception is pending,
// header and buffer functions as internal calls, the output layer, and the
// user code that request shutdown runs before the modules' request end.
#include <pthread.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

std::vector<std::string> gLog;
void (*gSavedExecute)(zend_execute_data *) = nullptr;
int (*gSavedUbWrite)(const char *, unsigned int) = nullptr;
int (*gSavedSendHeaders)(sapi_headers_struct *) = nullptr;

std::string codeName(zend_execute_data *ex) {
  zend_op_array *code = ex->op_array;
  if (code->function_name) return code->function_name;
  return code->filename ? code->filename : "?";
}

void loggingExecute(zend_execute_data *ex) {
  std::string name = codeName(ex);
  gLog.push_back("enter:" + name);
  gSavedExecute(ex);
  gLog.push_back("leave:" + name);
}

void loggingExecuteInternal(zend_execute_data *ex, zend_fcall_info *fci, int used) {
  gLog.push_back(std::string("internal:") + ex->function_state.function->common.function_name);
  execute_internal(ex, fci, used);
}

int loggingUbWrite(const char *str, unsigned int length) {
  gLog.push_back("write:" + std::to_string(length));
  return gSavedUbWrite(str, length);
}

int loggingSendHeaders(sapi_headers_struct *headers) {
  gLog.push_back("headers");
  return gSavedSendHeaders(headers);
}

int logRequestEnd(int, int) {
  gLog.push_back("request_end");
  return SUCCESS;
}

zend_module_entry gModule = {STANDARD_MODULE_HEADER, "request_test", nullptr, nullptr, nullptr, nullptr,
                             logRequestEnd,          nullptr,        "1",     STANDARD_MODULE_PROPERTIES};

class StandinRequest : public EngineTest {
 protected:
  void startHooked(const std::vector<std::pair<std::string, std::string>> &config = {{"display_errors", "1"}}) {
    gLog.clear();
    start("apache2handler", config);
    std::string error;
    ASSERT_TRUE(standin::registerModule(&gModule, nullptr, &error)) << error;
    standin::modulesStartup();
    gSavedExecute = zend_execute_ex;
    zend_execute_ex = loggingExecute;
    zend_execute_internal = loggingExecuteInternal;
    gSavedUbWrite = sapi_module.ub_write;
    sapi_module.ub_write = loggingUbWrite;
    gSavedSendHeaders = sapi_module.send_headers;
    sapi_module.send_headers = loggingSendHeaders;
  }

  // The log without what a test does not look at.
  static std::vector<std::string> only(const std::vector<std::string> &prefixes) {
    std::vector<std::string> out;
    for (const std::string &line : gLog) {
      for (const std::string &p : prefixes) {
        if (line.compare(0, p.size(), p) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
};

TEST_F(StandinRequest, HeaderCookieStatusAndBufferFunctionsAreInternalCalls) {
  startHooked();
  standin::Response r = run(R"({"functions": {"on_end": {"user": true}},
      "requests": [{"file": "/index.php", "body": [
        {"header": "X-Shop: open"},
        {"setcookie": "sid", "value": "a b"},
        {"setcookie": "raw", "value": "a+b", "raw": true},
        {"status": 201},
        {"headers_sent": true, "echo_result": true},
        {"ob_start": true},
        {"echo": "kept"},
        {"ob_get_clean": true, "as": "kept"},
        {"ob_start": true},
        {"echo": "flushed"},
        {"ob_end_flush": true},
        {"flush": true},
        {"register_shutdown_function": "on_end"}]}]})");
  EXPECT_EQ((std::vector<std::string>{"internal:header", "internal:setcookie", "internal:setrawcookie",
                                      "internal:http_response_code", "internal:headers_sent", "internal:ob_start",
                                      "internal:ob_get_clean", "internal:ob_start", "internal:ob_end_flush",
                                      "internal:flush", "internal:register_shutdown_function"}),
            only({"internal:"}));
  EXPECT_EQ(201, r.status);
  EXPECT_EQ((std::vector<std::string>{"X-Shop: open", "Set-Cookie: sid=a+b", "Set-Cookie: raw=a+b",
                                      "Content-type: text/html; charset=UTF-8"}),
            r.headers);
  EXPECT_EQ("flushed", r.body) << "headers_sent() was false (echoes as nothing); ob_get_clean kept its text";
}

struct BufferCase {
  const char *name;
  const char *outputBuffering;
  int echoes;  // of 100 bytes each
  std::vector<std::string> seen;
};

void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.name; }

class StandinOutputBuffering : public StandinRequest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(StandinOutputBuffering, HeadersGoOutWhenTheFirstByteLeavesTheBuffers) {
  startHooked({{"display_errors", "1"}, {"output_buffering", GetParam().outputBuffering}});
  std::string body;
  for (int i = 0; i < GetParam().echoes; ++i) body += std::string(i ? "," : "") + R"({"echo": ")" + std::string(100, 'x') + "\"}";
  standin::Response r = run(R"({"requests": [{"file": "/index.php", "body": [)" + body + "]}]}");
  EXPECT_EQ(GetParam().seen, only({"enter:", "leave:", "headers", "write:", "request_end"}));
  EXPECT_EQ(static_cast<size_t>(GetParam().echoes) * 100, r.body.size());
}

std::vector<std::string> unbufferedPage() {
  std::vector<std::string> seen = {"enter:/index.php", "headers"};
  for (int i = 0; i < 3; ++i) seen.push_back("write:100");
  seen.push_back("leave:/index.php");
  seen.push_back("request_end");
  return seen;
}

INSTANTIATE_TEST_SUITE_P(
    , StandinOutputBuffering,
    ::testing::Values(
        BufferCase{"off", "0", 3, unbufferedPage()},
        BufferCase{"short_page_leaves_at_request_shutdown",
                   "4096",
                   1,
                   {"enter:/index.php", "leave:/index.php", "headers", "write:100", "request_end"}},
        BufferCase{"unlimited", "1", 50,
                   {"enter:/index.php", "leave:/index.php", "headers", "write:5000", "request_end"}},
        BufferCase{"full_buffer_leaves_during_the_script",
                   "4096",
                   50,
                   {"enter:/index.php", "headers", "write:4100", "leave:/index.php", "write:900", "request_end"}}),
    [](const ::testing::TestParamInfo<BufferCase> &info) { return std::string(info.param.name); });

struct ShutdownCase {
  const char *name;
  const char *end;  // the step that ends the script
  std::vector<std::string> seen;
};

void PrintTo(const ShutdownCase &c, std::ostream *os) { *os << c.name; }

class StandinRequestShutdown : public StandinRequest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(StandinRequestShutdown, ShutdownFunctionsAndDestructorsRunThroughTheExecutorBeforeRequestEnd) {
  startHooked();
  run(std::string(R"({"classes": {"Cart": {"methods": {"__destruct": {"user": true, "body": [{"echo": "[destruct]"}]}}}},
      "functions": {"on_end": {"user": true, "body": [{"echo": "[shutdown]"}]}},
      "requests": [{"file": "/index.php", "body": [
        {"register_shutdown_function": "on_end", "args": ["bye"]},
        {"new": "Cart", "as": "cart"},
        {"call": "checkout", "body": [)") +
      GetParam().end + "]}]}]}");
  EXPECT_EQ(GetParam().seen, only({"enter:", "leave:", "request_end"}));
}

INSTANTIATE_TEST_SUITE_P(
    , StandinRequestShutdown,
    ::testing::Values(
        ShutdownCase{"script_end",
                     R"({"echo": "done"})",
                     {"enter:/index.php", "enter:checkout", "leave:checkout", "leave:/index.php", "enter:on_end",
                      "leave:on_end", "enter:__destruct", "leave:__destruct", "request_end"}},
        ShutdownCase{"exit",
                     R"({"exit": 0})",
                     {"enter:/index.php", "enter:checkout", "enter:on_end", "leave:on_end", "enter:__destruct",
                      "leave:__destruct", "request_end"}},
        // After a fatal error the engine runs no destructor, at shutdown either.
        ShutdownCase{"fatal_error",
                     R"({"fatal": "out of memory"})",
                     {"enter:/index.php", "enter:checkout", "enter:on_end", "leave:on_end", "request_end"}}),
    [](const ::testing::TestParamInfo<ShutdownCase> &info) { return std::string(info.param.name); });

// Read the way a probe reads a pending exception after an internal call.
std::vector<std::string> gSeen;

void exceptionExecuteInternal(zend_execute_data *ex, zend_fcall_info *fci, int used) {
  execute_internal(ex, fci, used);
  zval *exception = EG(exception);
  if (!exception) return;
  zend_class_entry *ce = zend_get_class_entry(exception);
  gSeen.push_back("no scope:" + text(zend_read_property(nullptr, exception, "message", 7, 1)));
  gSeen.push_back("own class:" + text(zend_read_property(ce, exception, "message", 7, 1)));
  gSeen.push_back("Exception:" + text(zend_read_property(zend_exception_get_default(), exception, "code", 4, 1)));
  HashTable *properties = Z_OBJ_HT_P(exception)->get_properties(exception);
  gSeen.push_back(std::string("mangled:") +
                  (zend_hash_exists(properties, "\0*\0message", sizeof("\0*\0message")) ? "protected" : "-") + "," +
                  (zend_hash_exists(properties, "\0Exception\0previous", sizeof("\0Exception\0previous")) ? "private"
                                                                                                            : "-") +
                  "," + (zend_hash_exists(properties, "message", sizeof("message")) ? "plain" : "-"));
  gSeen.push_back("result:" + text(EX_TMP_VAR(ex, ex->opline->result.var)->var.ptr));

  zval name;
  ZVAL_STRING(&name, "mysqli_error", 1);
  zval *retval = nullptr;
  int called = call_user_function_ex(EG(function_table), nullptr, &name, &retval, 0, nullptr, 0, nullptr);
  gSeen.push_back(called == SUCCESS ? "call:made" : "call:failed");
  if (retval) zval_ptr_dtor(&retval);
  zval_dtor(&name);
}

TEST_F(StandinRequest, ExceptionDetailsNeedAScopeThatSeesThemAndNoCallIsMadeWhileOneIsPending) {
  startHooked();
  gSeen.clear();
  zend_execute_internal = exceptionExecuteInternal;
  standin::Response r = run(R"({
      "functions": {"mysqli_error": {"body": [{"echo": "[mysqli_error ran]"}], "return": "gone away"}},
      "requests": [{"file": "/index.php", "body": [
        {"try": [{"internal": "query", "class": "PDO", "args": ["SELECT 1"], "return": false, "result_used": true,
                  "throws": {"class": "PDOException", "message": "Access denied", "code": 1045}}],
         "catch": [{"class": "PDOException", "body": [{"echo": "caught"}]}]}]}]})");
  EXPECT_EQ((std::vector<std::string>{"no scope:null", "own class:Access denied", "Exception:1045",
                                      "mangled:protected,private,-", "result:false", "call:failed"}),
            gSeen);
  EXPECT_EQ("caught", r.body) << "mysqli_error was never called";
}

TEST_F(StandinRequest, ContentTypeIsWrittenAsTheEngineWritesIt) {
  startHooked();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Type: text/plain", "Content-type: text/plain; charset=UTF-8"},
      {"content-type:text/html", "Content-type: text/html; charset=UTF-8"},
      {"Content-Type: text/html; charset=ISO-8859-1", "Content-Type: text/html; charset=ISO-8859-1"},
      {"Content-Type: application/json", "Content-Type: application/json"}};
  for (const auto &c : cases) {
    standin::Response r = run(R"({"requests": [{"file": "/index.php", "body": [{"header": ")" + c.first + R"("}]}]})");
    EXPECT_EQ(std::vector<std::string>{c.second}, r.headers) << c.first;
  }
}

TEST_F(StandinRequest, ScenarioCallsCanDifferPerCallAndUseThis) {
  startHooked();
  const std::string scenario = R"({
      "classes": {"Cart": {"properties": {"total": {"visibility": "protected", "value": 0}},
                           "methods": {"add": {"user": true, "body": [
                              {"set_property": "total", "value": 25},
                              {"set": "self", "value": {"this": true}}]}}},
                  "mysqli": {"methods": {"error": {"choose": [{"on": "this", "when": {"var": "db2"}, "return": "two"}],
                                                  "return": "one"}}}},
      "functions": {"mysqli_error": {"choose": [{"when": {"var": "l1"}, "return": "[err one]"},
                                                {"when": {"var": "l2"}, "return": "[err two]"}]},
                    "next_id": {"returns": [1, 2, 3]},
                    "on_warning": {"user": true, "body": [{"echo": "[handled]"}], "return": true},
                    "on_exception": {"user": true, "body": [{"echo": "[uncaught]"}]}},
      "requests": [{"file": "/index.php", "body": [
        {"set_error_handler": "on_warning"},
        {"set_exception_handler": "on_exception"},
        {"set": "l1", "value": {"resource": "mysql link"}},
        {"set": "l2", "value": {"resource": "mysql link"}},
        {"internal": "mysqli_error", "args": [{"var": "l2"}], "echo_result": true},
        {"internal": "mysqli_error", "args": [{"var": "l1"}], "echo_result": true},
        {"new": "mysqli", "as": "db1"},
        {"new": "mysqli", "as": "db2"},
        {"internal": "error", "class": "mysqli", "object": {"var": "db2"}, "echo_result": true},
        {"internal": "error", "class": "mysqli", "object": {"var": "db1"}, "echo_result": true},
        {"repeat": 4, "body": [{"internal": "next_id", "echo_result": true}]},
        {"new": "Cart", "as": "cart"},
        {"call": "add", "class": "Cart", "object": {"var": "cart"}},
        {"internal": "is_cart", "args": [{"var": "self"}], "choose": [{"when": {"var": "cart"}, "return": "[this]"}],
         "echo_result": true},
        {"warning": "shown to the handler only"},
        {"throw": "RuntimeException", "message": "late"}]},
      {"file": "/other.php", "body": [
        {"set_property": "total", "object": {"new": "Cart"}, "value": 1, "line": 5}]}]})";
  standin::Response r = run(scenario, 0);
  EXPECT_EQ("[err two][err one]twoone1233[this][handled][uncaught]", r.body);
  r = run(scenario, 1);
  EXPECT_EQ("\nFatal error: Cannot access protected property Cart::$total in /other.php on line 5\n", r.body);
}

TEST_F(StandinRequest, ADestructorMayChangeTheVariablesWhileItsObjectIsReplaced) {
  startHooked();
  // The destructor runs while the variable or property that held the
  // object is being given its new value, and changes that very entry.
  standin::Response r = run(R"({
      "classes": {"Cart": {"methods": {"__destruct": {"user": true, "body": [
        {"unset": "cart"},
        {"set_property": "cart", "object": {"var": "holder"}, "value": 3},
        {"echo": "[destruct]"}]}}}},
      "requests": [{"file": "/index.php", "body": [
        {"new": "stdClass", "as": "holder"},
        {"new": "Cart", "as": "cart"},
        {"set": "cart", "value": 1},
        {"echo": "[replaced variable]"},
        {"new": "Cart", "as": "other"},
        {"set_property": "cart", "object": {"var": "holder"}, "value": {"var": "other"}},
        {"unset": "other"},
        {"set_property": "cart", "object": {"var": "holder"}, "value": 2},
        {"echo": "[replaced property]"}]}]})");
  EXPECT_EQ("[destruct][replaced variable][destruct][replaced property]", r.body);
  EXPECT_EQ((std::vector<std::string>{"enter:/index.php", "enter:__destruct", "leave:__destruct", "enter:__destruct",
                                      "leave:__destruct", "leave:/index.php", "request_end"}),
            only({"enter:", "leave:", "request_end"}));
}

void *allocateOffThread(void *) {
  void *p = emalloc(16);
  efree(p);
  return nullptr;
}

TEST_F(StandinRequest, EngineMemoryFromAnotherThreadIsReportedAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start();
  EXPECT_DEATH(
      {
        pthread_t thread;
        pthread_create(&thread, nullptr, allocateOffThread, nullptr);
        pthread_join(thread, nullptr);
      },
      "emalloc\\(\\) called from a thread other than the interpreter's");
}

}  // namespace
