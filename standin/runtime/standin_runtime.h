// The stand-in engine's own side: the scenario a host runs, the ini file it
// reads, and the calls that start the engine, load modules and run requests.
//
// standin-php is built on this, and so can tests that want to drive the
// engine inside their own process: start the engine, register a module
// entry (or install hooks by hand), parse a scenario and run its requests.
#ifndef STANDIN_RUNTIME_H
#define STANDIN_RUNTIME_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "php_engine.h"

namespace standin {

// A value written in a scenario.
struct Value {
  enum Kind { Null, Bool, Long, Double, String, List, Map, Var, New, Resource, This };
  Kind kind = Null;
  bool b = false;
  long l = 0;
  double d = 0;
  std::string s;                  // string; variable name; class of New; resource type
  std::vector<Value> items;       // list items, map values, New's property values
  std::vector<std::string> keys;  // map keys, New's property names
};

// Header, status, cookie and output-buffer steps become Internal steps that
// call the engine's own internal functions (header(), setcookie(), ...).
enum class StepKind {
  Call, New, Internal, Include, Eval, Echo, Throw, Try, Error, Exit, Sleep, Set, Unset, SetProperty, Repeat
};

struct Step;

// A list of steps and the instructions they compile to, one per step.
struct Body {
  std::vector<Step> steps;
  std::vector<zend_op> ops;
  zend_uint temps = 0;  // temporaries a frame running this body needs
};

// A return value chosen by one argument (or by the object called).
struct Choice {
  int on = 0;  // argument index, or -1 for the object
  Value when;
  Value ret;
};

// How an internal function answers beyond a single return value.
struct Reply {
  std::vector<Value> returns;   // one per call within a request; the last repeats
  std::vector<Choice> choices;  // the first whose 'when' matches wins
  bool hasThrow = false;        // throws after setting its return value
  std::string throwClass, throwMessage;
  long throwCode = 0;
};

// What an internal function does when it is called.
struct Behaviour {
  const Body *body = nullptr;
  const Value *ret = nullptr;  // NULL: returns null
  const Reply *reply = nullptr;
  // Calls made in the current request (request number in epoch).
  mutable size_t calls = 0;
  mutable unsigned long epoch = 0;
};

struct Catch {
  std::string cls;
  std::string as;
  Body body;
};

struct Step {
  StepKind kind = StepKind::Echo;
  zend_uint line = 0;
  std::string name;   // function, method, file, class of New/Throw, variable
  std::string cls;    // class of a method
  std::string file;   // file of a user function's code; file of a thrown exception
  std::string text;   // echo text, message, parse error of an include or eval
  std::string as;     // variable that receives the result
  bool hasObject = false;
  Value object;
  std::vector<Value> args;
  bool hasReturn = false;
  Value ret;
  bool resultUsed = false;
  bool echo = false;
  bool isStatic = false;
  long number = 0;    // include kind, error type, exit status, sleep ms, exception code, repeat count
  bool flag = false;  // exit: has a message; throw: has a line; include, eval: does not parse
  Body body;
  std::vector<Catch> catches;
  bool hasFinally = false;
  Body finallyBody;
  int ctor = 0;  // New: 0 no constructor call, 1 user, 2 internal
  std::string ctorName = "__construct";
  Value value;   // Set, SetProperty: the value
  Behaviour behaviour;  // Internal: what the function does
  Reply reply;
};

struct FunctionDecl {
  std::string name;
  bool user = false;
  std::string file;
  Body body;
  bool hasReturn = false;
  Value ret;
  Behaviour behaviour;
  Reply reply;
};

struct PropertyDecl {
  std::string name;
  int access = 0;  // ZEND_ACC_PUBLIC, ZEND_ACC_PROTECTED or ZEND_ACC_PRIVATE
  Value value;     // a scalar
};

struct ClassDecl {
  std::string name;
  std::string parent;
  std::vector<FunctionDecl> methods;
  std::vector<PropertyDecl> properties;
};

struct Request {
  std::string name;
  std::vector<std::pair<std::string, std::string>> server;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string file;
  Body body;
  bool hasPrepend = false;
  std::string prependFile;
  Body prependBody;
  long repeat = 1;  // the request is run this many times in a row
  // Batch mode: the request starts once this file exists.
  bool hasWaitFor = false;
  std::string waitForFile;
  long waitForTimeoutMs = 0;
  // Serve mode: SCRIPT_NAME of a route's script (empty: derived from file).
  std::string scriptName;
};

// Serve mode: a path (exact, or a prefix when it ended in '*') and the
// script that answers it, an index into Scenario::routeScripts.
struct Route {
  std::string path;
  bool prefix = false;
  size_t script = 0;
};

struct Scenario {
  std::string source;       // file name used in messages
  std::string model = "cli";
  int workers = 1;
  bool daemonize = true;    // fpm: -D (true) or -F (false)
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<ClassDecl> classes;
  std::vector<FunctionDecl> functions;
  std::vector<Request> requests;
  // Serve mode.
  std::vector<Route> routes;
  std::vector<Request> routeScripts;
  int maxRequests = 0;              // requests a worker serves before it exits (0: no limit)
  // Knobs for the rarer paths of the server models.
  long forkDelayMs = 0;             // before the first worker is forked
  long loaderShutdownDelayMs = 0;   // fpm -D: before the loading process's module shutdown
  // false: a worker that ends gracefully leaves by plain exit() without
  // module shutdown, as some servers' children do.
  bool workerModuleShutdown = true;
  std::vector<size_t> requestStarts;  // run number of each request's first run
};

// Runs of a scenario: every request counted with its repeat count. Run
// number n is a run of requestAt(scenario, n).
size_t requestCount(const Scenario &scenario);
const Request &requestAt(const Scenario &scenario, size_t run);

// Limits on what standin-php reads: a larger file, a deeper nesting or more
// steps is refused with a message rather than exhausting memory or stack.
const size_t kMaxScenarioBytes = 4u << 20;
const size_t kMaxIniBytes = 1u << 20;
const int kMaxNesting = 512;  // JSON levels
const size_t kMaxSteps = 100000;
const size_t kMaxValues = 500000;
const size_t kMaxRuns = 100000000;  // requests times their repeat counts

// Parses a scenario; on error returns null and sets *error to a message that
// names the place ("<source>: requests[0].body[3]: ...").
std::unique_ptr<Scenario> parseScenario(const std::string &text, const std::string &source,
                                        std::string *error);
std::unique_ptr<Scenario> loadScenario(const std::string &path, std::string *error);

// The host's ini file: settings in file order, and the extensions to load.
struct IniFile {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> extensions;
};
bool parseIni(const std::string &text, const std::string &source, IniFile *out, std::string *error);
bool loadIni(const std::string &path, IniFile *out, std::string *error);

// What one request sent back.
struct Response {
  int request = 0;
  int worker = 0;
  int status = 200;
  bool headersSent = false;
  std::vector<std::string> headers;  // lines as passed to send_headers
  std::string body;                  // bytes passed to the server's ub_write
};
std::string responseToJson(const Response &response);

// Engine lifecycle. configSet() before engineStartup() gives settings their
// values (the ini file's, then the scenario's); engineStartup() prepares the
// globals, the server interface named sapiName and the engine's own settings.
void configSet(const std::string &name, const std::string &value);
void engineStartup(const char *sapiName);
void engineShutdown();
bool engineStarted();

// Makes the scenario's declared classes and functions known to the engine.
void declareScenario(const Scenario &scenario);

// Registers a module after checking its API number and build id. handle is
// the dlopen() handle (or null); it is closed when the module is unloaded.
bool registerModule(zend_module_entry *module, void *handle, std::string *error);
// Module start of every registered module, in registration order.
void modulesStartup();
// Module shutdown of every started module, then unloads them all.
void modulesShutdown();

// Runs one request (run number index, see requestCount): request start,
// the request's files, request shutdown (shutdown functions, destructors,
// output buffers), the modules' request end.
void runRequest(const Scenario &scenario, size_t index, Response *out);

// Server output also goes to this descriptor (-1: nowhere); the cli host
// writes to standard output like the real command-line interpreter.
void setOutputEcho(int fd);

// Engine memory blocks not yet released (for tests).
size_t engineMemoryBlocks();

// A section of the interpreter's thread that the request's time-out must
// not interrupt (it is raised from a signal handler, and its error path
// would use what the section leaves half-changed: malloc, the response
// being recorded or sent); one that fires inside is raised when the
// outermost section ends. Sections nest.
void holdInterruptions();
void releaseInterruptions();

}  // namespace standin

#endif
