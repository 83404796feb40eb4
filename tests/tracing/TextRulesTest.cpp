// The naming rule on frames built by hand, the base file name, the last
// URL segment and the frontend's header pairs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/LogCapture.h"
#include "php_engine.h"
#include "tracing/CallNaming.h"
#include "tracing/FrontendText.h"

namespace {

// A heap text as the naming rule returns it; "<none>" for none.
std::string take(char *text) {
  // A null result means the rule found no name; any other result is heap text the caller owns, so
  // it is copied into the string and then freed.
  if (!text) return "<none>";
  std::string s(text);
  free(text);
  return s;
}

// The class-entry handler is a plain function pointer with no context, so the class it reports
// lives in this global, and every test object reports whichever class the latest object() call
// stored.
zend_class_entry *gObjectClass = nullptr;
zend_class_entry *objectClass(const zval *) { return gObjectClass; }

// Frames, functions and classes as the engine lays them out, without an
// engine behind them.
class Frames {
 public:
  // Each class is owned by classes_, and the name pointer is stored without copying, so it must
  // outlive the test; string literals do.
  zend_class_entry *cls(const char *name) {
    classes_.emplace_back(new zend_class_entry());
    classes_.back()->name = name;
    classes_.back()->name_length = static_cast<zend_uint>(strlen(name));
    return classes_.back().get();
  }
  // The file name is set only for non-internal functions, because zend_function is a union and
  // op_array does not apply to internal functions.
  zend_function *fn(const char *name, zend_class_entry *scope = nullptr,
                    const char *file = "/var/www/html/lib/code.php",
                    zend_uchar type = ZEND_USER_FUNCTION) {
    functions_.emplace_back(new zend_function());
    zend_function *f = functions_.back().get();
    f->type = type;
    f->common.function_name = name;
    f->common.scope = scope;
    if (type != ZEND_INTERNAL_FUNCTION) f->op_array.filename = file;
    return f;
  }
  // A frame whose current function is fn, called from the instruction
  // (opcode, extended value) or from no instruction when opcode < 0.
  zend_execute_data *frame(zend_function *current, int opcode = ZEND_DO_FCALL,
                           unsigned long extended = 0, zend_execute_data *caller = nullptr,
                           zval *object = nullptr) {
    // An instruction is allocated even for opcode < 0, with its opcode clamped to 0, but the frame
    // below never points at it.
    ops_.emplace_back(new zend_op());
    zend_op *op = ops_.back().get();
    op->opcode = static_cast<zend_uchar>(opcode < 0 ? 0 : opcode);
    op->extended_value = extended;
    frames_.emplace_back(new zend_execute_data());
    zend_execute_data *ex = frames_.back().get();
    // A null opline stands for a frame entered without an instruction, such as a callback called
    // by the engine.
    ex->opline = opcode < 0 ? nullptr : op;
    ex->function_state.function = current;
    ex->prev_execute_data = caller;
    ex->object = object;
    return ex;
  }
  // An object value of class ce.
  zval *object(zend_class_entry *ce) {
    // Every object made by this Frames shares handlers_, and so also shares the single class in
    // gObjectClass.
    gObjectClass = ce;
    handlers_.get_class_entry = objectClass;
    values_.emplace_back(new zval());
    zval *z = values_.back().get();
    z->type = IS_OBJECT;
    z->value.obj.handle = 1;
    z->value.obj.handlers = &handlers_;
    return z;
  }

 private:
  // unique_ptr keeps every object at a fixed address while the vectors grow, since raw pointers to
  // them are linked into other frames and values.
  std::vector<std::unique_ptr<zend_class_entry>> classes_;
  std::vector<std::unique_ptr<zend_function>> functions_;
  std::vector<std::unique_ptr<zend_op>> ops_;
  std::vector<std::unique_ptr<zend_execute_data>> frames_;
  std::vector<std::unique_ptr<zval>> values_;
  zend_object_handlers handlers_{};
};

TEST(CallNaming, FunctionsAndMethodsAreNamedByDeclaringClassElseObjectClass) {
  Frames f;
  zend_class_entry *cart = f.cls("Cart");
  zend_class_entry *base = f.cls("Base");
  zend_class_entry *shop = f.cls("Shop");
  zend_class_entry *ns = f.cls("Guzzle\\Http\\Client");

  // A null frame and a frame with no current function both give no name.
  EXPECT_EQ("<none>", take(hp_get_function_name(nullptr)));
  EXPECT_EQ("<none>", take(hp_get_function_name(f.frame(nullptr))));
  EXPECT_EQ("add", take(hp_get_function_name(f.frame(f.fn("add")))));
  EXPECT_EQ("strlen", take(hp_get_function_name(
                          f.frame(f.fn("strlen", nullptr, nullptr, ZEND_INTERNAL_FUNCTION)))));
  EXPECT_EQ("Cart::add", take(hp_get_function_name(f.frame(f.fn("add", cart)))));
  // No declaring class: the class of the object the frame calls it on.
  EXPECT_EQ(
      "Shop::add",
      take(hp_get_function_name(f.frame(f.fn("add"), ZEND_DO_FCALL, 0, nullptr, f.object(shop)))));
  // The declaring class wins over the object's class.
  EXPECT_EQ("Base::save", take(hp_get_function_name(f.frame(f.fn("save", base), ZEND_DO_FCALL, 0,
                                                            nullptr, f.object(shop)))));
  // Namespace separators are kept as they are in the class name.
  EXPECT_EQ("Guzzle\\Http\\Client::get", take(hp_get_function_name(f.frame(f.fn("get", ns)))));
}

// eval gives a bare "eval" whatever the file, while each include kind prefixes the base file name;
// for example "/srv/app/boot.php" keeps its last two components, "app/boot.php".
TEST(CallNaming, NamelessCodeIsNamedByTheIncludeOrEvalInstructionThatEnteredIt) {
  struct Case {
    unsigned long extended;
    const char *file;
    const char *name;
  } cases[] = {
      {ZEND_EVAL, "/var/www/html/index.php(7) : eval()'d code", "eval"},
      {ZEND_INCLUDE, "/var/www/html/lib/config.php", "include::lib/config.php"},
      {ZEND_INCLUDE_ONCE, "/var/www/html/lib/config.php", "include_once::lib/config.php"},
      {ZEND_REQUIRE, "/var/www/html/lib/config.php", "require::lib/config.php"},
      {ZEND_REQUIRE_ONCE, "/srv/app/boot.php", "require_once::app/boot.php"},
      {ZEND_INCLUDE, "/a.php", "include::/a.php"},
      {ZEND_INCLUDE, nullptr, "include::"},
      {32, "/var/www/html/lib/config.php", "run_init::lib/config.php"},
      {0, "/var/www/html/lib/config.php", "run_init::lib/config.php"},
  };
  // Capturing at debug level lets the test count the diagnostic lines that the naming rule writes.
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  for (const Case &c : cases) {
    Frames f;
    zend_execute_data *frame =
        f.frame(f.fn(nullptr, nullptr, c.file), ZEND_INCLUDE_OR_EVAL, c.extended);
    // Streaming the extended value labels which case failed.
    EXPECT_EQ(c.name, take(hp_get_function_name(frame))) << c.extended;
  }
  // The unknown values 32 and 0 each fall back to "run_init" and each log exactly once.
  EXPECT_EQ(1, log.count("main", "Cannot form event name, unknown op arg: opcode 32"));
  EXPECT_EQ(1, log.count("main", "Cannot form event name, unknown op arg: opcode 0"));
}

// The innermost frame's instruction is a plain call, so the search walks through the callers until
// it reaches outer's include with REQUIRE.
TEST(CallNaming, TheIncludeInstructionIsLookedForThroughTheCallersAndMayBeMissing) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  Frames f;
  zend_function *included = f.fn(nullptr, nullptr, "/var/www/html/lib/config.php");
  zend_execute_data *outer = f.frame(f.fn("main"), ZEND_INCLUDE_OR_EVAL, ZEND_REQUIRE);
  zend_execute_data *middle = f.frame(f.fn("cb"), -1, 0, outer);  // a callback's call frame
  zend_execute_data *inner = f.frame(included, ZEND_DO_FCALL, 0, middle);
  EXPECT_EQ("require::lib/config.php", take(hp_get_function_name(inner)));
  // inner's call instruction is logged as op 60, and middle, which has no opline, is logged as -1.
  EXPECT_EQ(1, log.count("main", "Looking for include operation, current op = 60"));
  EXPECT_EQ(1, log.count("main", "Looking for include operation, current op = -1"));

  // ZEND_ECHO is not an include and there is no caller to search next, so the search ends without
  // a name.
  zend_execute_data *alone = f.frame(included, ZEND_ECHO);
  EXPECT_EQ("<none>", take(hp_get_function_name(alone)));
  EXPECT_EQ(1, log.count("main", "Looking for include operation, current op = 40"));
  EXPECT_EQ(1, log.count("main", "Cannot form event name, unknown operation."));
}

// The return value is the length of the full name, not the number of bytes written.
TEST(CallNaming, FormattingIntoABufferCutsAndReportsTheWholeLength) {
  char buf[8];
  // With 8 bytes, 7 characters fit plus the terminator, yet 9 is still reported for "Cart::add".
  EXPECT_EQ(9u, orvoPhpAgentFormatCallName(buf, sizeof(buf), "Cart", "add"));
  EXPECT_STREQ("Cart::a", buf);
  char big[32];
  EXPECT_EQ(9u, orvoPhpAgentFormatCallName(big, sizeof(big), "Cart", "add"));
  EXPECT_STREQ("Cart::add", big);
  // A null class gives the bare function name with no "::".
  EXPECT_EQ(3u, orvoPhpAgentFormatCallName(big, sizeof(big), nullptr, "add"));
  EXPECT_STREQ("add", big);
  // Measuring alone: no buffer.
  EXPECT_EQ(9u, orvoPhpAgentFormatCallName(nullptr, 0, "Cart", "add"));
}

// An empty component counts as a component: "a//b" keeps "/b", and "//" keeps "/"; both null and
// empty paths give "".
TEST(CallNaming, BaseFileNameIsTheLastTwoComponents) {
  struct Case {
    const char *path;
    const char *base;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"/var/www/html/index.php", "html/index.php"},
      {"html/index.php", "html/index.php"},
      {"/a.php", "/a.php"},
      {"a.php", "a.php"},
      {"/x/", "x/"},
      {"//", "/"},
      {"a//b", "/b"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(c.base, hp_get_base_filename(c.path)) << (c.path ? c.path : "<none>");
}

// When the URI ends in a slash, the segment starts after the slash before it and keeps the
// trailing one; "a/" has no earlier slash, so it gives "/". A query string gets no special
// treatment, so "/shop?next=/a/b" gives "b", and text with no slash gives no segment.
TEST(FrontendText, LastSegmentOfUrl) {
  struct Case {
    const char *uri;
    const char *segment;
  } cases[] = {
      {nullptr, "<none>"},
      {"", "<none>"},
      {"/shop/cart", "cart"},
      {"/shop/cart?id=7", "cart?id=7"},
      {"/shop/cart/", "cart/"},
      {"/index.php/x/", "x/"},
      {"a/", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/", "a/"},
      {"cart", "<none>"},
      {"x", "<none>"},
      {"/shop/", "shop/"},
      {"/shop?next=/a/b", "b"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.segment, take(orvoPhpAgentLastSegmentOfUrl(c.uri))) << (c.uri ? c.uri : "<none>");
}

// One case pairs a source's inputs with the header pairs expected, in order; what labels any
// failures.
struct HeaderCase {
  const char *what;
  int webserverCorrelation;
  const char *forwardedFor, *forwardedHost, *bt;
  std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(FrontendText, HeaderPairsAndWhichValuesTheRecordOwns) {
  // Static arrays give fixed addresses, so header values can be checked by pointer identity
  // against them.
  static char ipAddresses[] = "10.0.0.5";
  static char emptyIps[] = "";
  static char hostname[] = "web1";
  // With webserverCorrelation 0, forwarded-for and forwarded-host are dropped even when given, and
  // only x-apm-bt survives; the IP list and hostname fill in when the request's own values are
  // missing.
  const HeaderCase cases[] = {
      {"forwarded-for joined with the IP list",
       1,
       "1.2.3.4",
       nullptr,
       nullptr,
       {{"X-Forwarded-For", "1.2.3.4,10.0.0.5"}, {"X-Forwarded-Host", "web1"}}},
      {"the probe's own values",
       1,
       nullptr,
       nullptr,
       nullptr,
       {{"X-Forwarded-For", "10.0.0.5"}, {"X-Forwarded-Host", "web1"}}},
      {"all three",
       1,
       "1.2.3.4",
       "shop.example",
       "bt-1",
       {{"X-Forwarded-For", "1.2.3.4,10.0.0.5"},
        {"X-Forwarded-Host", "shop.example"},
        {"x-apm-bt", "bt-1"}}},
      {"x-apm-bt alone", 0, "1.2.3.4", "shop.example", "bt-1", {{"x-apm-bt", "bt-1"}}},
      {"nothing", 0, "1.2.3.4", nullptr, nullptr, {}},
  };
  for (const HeaderCase &c : cases) {
    OrvoPhpAgentFrontendHeaderSource source = {
        c.webserverCorrelation, c.forwardedFor, c.forwardedHost, c.bt, ipAddresses, hostname};
    // calloc zero-fills the record, so headers starts null and headerCount starts at 0.
    _OrvoPhpParams *record = static_cast<_OrvoPhpParams *>(calloc(1, sizeof(_OrvoPhpParams)));
    record->kind = ORVO_PARAMS_FRONTEND;
    record->url = strdup("/");
    // The build reports 1 even when it produces no pairs.
    ASSERT_EQ(1, orvoPhpAgentBuildFrontendHeaders(&source, record));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < record->headerCount; ++i)
      pairs.emplace_back(record->headers[i].name, record->headers[i].value);
    EXPECT_EQ(c.pairs, pairs) << c.what;
    // No pairs leaves headers null rather than pointing at an empty array.
    EXPECT_EQ(c.pairs.empty(), record->headers == nullptr) << c.what;
    // Shared values are passed through, not copied: releasing the record
    // must leave them alone (the sanitizer builds see a wrong free).
    for (int i = 0; i < record->headerCount; ++i) {
      const char *v = record->headers[i].value;
      if (pairs[i].second == "10.0.0.5") {
        EXPECT_EQ(ipAddresses, v) << c.what;
      }
      if (pairs[i].second == "web1") {
        EXPECT_EQ(hostname, v) << c.what;
      }
      if (pairs[i].first == "x-apm-bt") {
        EXPECT_EQ(c.bt, v) << c.what;
      }
    }
    // The release is given the same shared buffers the source named.
    orvoPhpAgentReleaseFrontendRecord(record, ipAddresses, hostname);
  }

  // No IP address list: the forwarded-for value is the request's and a comma.
  OrvoPhpAgentFrontendHeaderSource source = {1, "1.2.3.4", nullptr, nullptr, emptyIps, hostname};
  // This record is on the stack, so the test frees the parts it owns by hand: the joined
  // forwarded-for value is fresh heap text, unlike the hostname value in the second pair, which is
  // shared and left alone.
  _OrvoPhpParams record = {};
  ASSERT_EQ(1, orvoPhpAgentBuildFrontendHeaders(&source, &record));
  EXPECT_STREQ("1.2.3.4,", record.headers[0].value);
  free(const_cast<char *>(record.headers[0].value));
  free(record.headers);
}

}  // namespace
