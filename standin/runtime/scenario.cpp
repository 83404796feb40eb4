// Reading scenarios (JSON) and the host's ini file, and writing responses.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine_internal.h"

namespace standin {
namespace {

using JValue = rapidjson::Value;

// Every key that can name a step's kind. step() requires exactly one of them in each step object,
// and kindList() joins them for the message about an unknown step. The other keys a step may
// carry, such as "as", "args" or "line", are deliberately absent, so that they are never mistaken
// for a kind.
const char *const kStepKinds[] = {"call",      "new",    "internal", "include", "include_once", "require",
                                  "require_once", "eval", "echo",     "header",  "status",       "setcookie",
                                  "throw",     "try",    "error",    "warning", "notice",       "fatal",
                                  "exit",      "sleep_ms", "set",    "unset",   "set_property", "repeat",
                                  "ob_start", "ob_get_clean", "ob_end_flush", "flush", "headers_sent",
                                  "http_response_code", "register_shutdown_function", "set_error_handler",
                                  "set_exception_handler"};

// Steps that are plain calls of the engine's internal function of the same
// name: the kind's value is the first argument (true: none), "args" the rest.
const char *const kBuiltinSteps[] = {"ob_start",           "ob_get_clean",
                                     "ob_end_flush",       "flush",
                                     "headers_sent",       "http_response_code",
                                     "register_shutdown_function", "set_error_handler",
                                     "set_exception_handler"};

// Linear search of kBuiltinSteps. step() tests this only after its named branches, so a kind such
// as "header" or "status" never reaches it.
bool isBuiltinStep(const std::string &k) {
  for (const char *b : kBuiltinSteps) {
    if (k == b) return true;
  }
  return false;
}

// Builds a string Value. It and the two helpers below fill the fixed argument lists that the
// header, status and setcookie steps make up, since those steps take no "args" of their own.
Value textValue(const std::string &text) {
  Value v;
  v.kind = Value::String;
  v.s = text;
  return v;
}

Value longValue(long l) {
  Value v;
  v.kind = Value::Long;
  v.l = l;
  return v;
}

Value boolValue(bool b) {
  Value v;
  v.kind = Value::Bool;
  v.b = b;
  return v;
}

// Names the JSON type of a value for error messages. Whatever is not null, boolean, number, string
// or array is reported as an object.
std::string describe(const JValue &j) {
  if (j.IsNull()) return "null";
  if (j.IsBool()) return "a boolean";
  if (j.IsNumber()) return "a number";
  if (j.IsString()) return "a string";
  if (j.IsArray()) return "an array";
  return "an object";
}

// Joins kStepKinds with ", " in declaration order, for the unknown-step message.
std::string kindList() {
  std::string list;
  for (const char *k : kStepKinds) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return list;
}

// Maps an error constant's exact, case-sensitive name to its value. On a miss it returns false and
// leaves *type untouched, so the caller's default kind number survives until it reports the
// failure.
bool errorTypeByName(const std::string &name, long *type) {
  static const struct {
    const char *name;
    long type;
  } kTypes[] = {{"E_ERROR", E_ERROR},
                {"E_WARNING", E_WARNING},
                {"E_PARSE", E_PARSE},
                {"E_NOTICE", E_NOTICE},
                {"E_CORE_ERROR", E_CORE_ERROR},
                {"E_CORE_WARNING", E_CORE_WARNING},
                {"E_COMPILE_ERROR", E_COMPILE_ERROR},
                {"E_COMPILE_WARNING", E_COMPILE_WARNING},
                {"E_USER_ERROR", E_USER_ERROR},
                {"E_USER_WARNING", E_USER_WARNING},
                {"E_USER_NOTICE", E_USER_NOTICE},
                {"E_STRICT", E_STRICT},
                {"E_RECOVERABLE_ERROR", E_RECOVERABLE_ERROR},
                {"E_DEPRECATED", E_DEPRECATED},
                {"E_USER_DEPRECATED", E_USER_DEPRECATED}};
  // Linear scan. The table is small and is read only while a scenario is parsed.
  for (const auto &t : kTypes) {
    if (name == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

// A place in the scenario ("requests[0].body[3].args"), kept as a chain of
// parts: going one level deeper adds one small node instead of copying the
// whole path, and the text is only put together for a message. A node
// points at its parent, so a Where kept in a local is built from a parent
// that outlives it (Where(parent, part)), never from a temporary chain.
class Where {
 public:
  // A root node. Each part carries its own separator ("." or "[i]"), so Where("requests[0]") +
  // ".body" + "[2]" prints as "requests[0].body[2]".
  Where(const char *root) : parent_(nullptr), part_(root) {}
  Where(const std::string &root) : parent_(nullptr), part_(root) {}
  Where(const Where &parent, std::string part) : parent_(&parent), part_(std::move(part)) {}
  // The result points at *this. It is meant to be used within the same full expression, such as an
  // argument to fail() or to a nested parse call, while this node is still alive.
  Where operator+(const std::string &part) const { return Where(*this, part); }
  Where operator+(const char *part) const { return Where(*this, part); }
  // Only a root with an empty part counts as empty. fail() then leaves out the "where: " prefix,
  // as it does for errors about the whole scenario.
  bool empty() const { return !parent_ && part_.empty(); }
  // Rebuilds the text by walking up to the root and concatenating the parts on the way back. This
  // runs only when a message is produced.
  std::string str() const { return parent_ ? parent_->str() + part_ : part_; }

 private:
  // Borrowed, never owned. It is null for a root.
  const Where *parent_;
  std::string part_;
};

// Turns one parsed JSON document into a Scenario. The parser stops at the first error and keeps
// that error's text. steps_ and values_ count across the whole document, so the limits hold for
// the scenario as a whole rather than for each body.
class ScenarioParser {
 public:
  explicit ScenarioParser(const std::string &source) : source_(source) {}

  const std::string &error() const { return error_; }

  // Reads the top-level keys in dependency order. process_model comes first because the checks for
  // workers, daemonize and loader_shutdown_delay_ms depend on it. Classes and functions come next.
  // Serve-mode keys are read before requests, because routes decide whether requests may be left
  // out.
  bool parse(const JValue &root, Scenario *sc) {
    sc->source = source_;
    if (!root.IsObject()) return fail("", "a scenario is a JSON object, not " + describe(root));
    if (!allowOnly(root, "", {"process_model", "workers", "daemonize", "settings", "env", "classes", "functions",
                              "requests", "routes", "max_requests", "fork_delay_ms", "loader_shutdown_delay_ms",
                              "worker_module_shutdown"})) {
      return false;
    }
    if (root.HasMember("process_model")) {
      const JValue &m = root["process_model"];
      if (!m.IsString()) return fail("process_model", "expected a string, got " + describe(m));
      sc->model = m.GetString();
      if (sc->model != "cli" && sc->model != "prefork" && sc->model != "fpm") {
        return fail("process_model", "unknown process model '" + sc->model + "' (expected cli, prefork or fpm)");
      }
    }
    // Default worker count: 1 for cli, 2 for the other models. An explicit "workers" then replaces
    // it.
    sc->workers = sc->model == "cli" ? 1 : 2;
    if (root.HasMember("workers")) {
      const JValue &w = root["workers"];
      if (!w.IsInt()) return fail("workers", "expected an integer, got " + describe(w));
      if (w.GetInt() < 1 || w.GetInt() > 64) return fail("workers", "expected 1 to 64 workers");
      // Rejects cli with more than one worker. For example, {"process_model": "cli", "workers": 2}
      // fails here.
      if (sc->model == "cli" && w.GetInt() != 1) return fail("workers", "the cli process model runs one process");
      sc->workers = w.GetInt();
    }
    if (root.HasMember("daemonize")) {
      const JValue &d = root["daemonize"];
      if (!d.IsBool()) return fail("daemonize", "expected true or false, got " + describe(d));
      if (sc->model != "fpm") return fail("daemonize", "only the fpm process model daemonizes");
      sc->daemonize = d.GetBool();
    }
    if (root.HasMember("settings") && !stringMap(root["settings"], "settings", true, &sc->settings)) return false;
    if (root.HasMember("env") && !stringMap(root["env"], "env", false, &sc->env)) return false;
    if (root.HasMember("classes") && !classes(root["classes"], sc)) return false;
    if (root.HasMember("functions")) {
      const JValue &f = root["functions"];
      if (!f.IsObject()) return fail("functions", "expected an object, got " + describe(f));
      for (auto it = f.MemberBegin(); it != f.MemberEnd(); ++it) {
        // The declaration is appended before it is filled. function() writes into the vector's
        // last element in place, so nothing is copied.
        sc->functions.emplace_back();
        if (!function(it->name.GetString(), it->value, "functions." + std::string(it->name.GetString()),
                      &sc->functions.back())) {
          return false;
        }
      }
    }
    // Must run before the requests check below, because it fills sc->routes, which that check
    // reads.
    if (!serveKeys(root, sc)) return false;
    // A scenario only served over HTTP needs no batch requests.
    if (!root.HasMember("requests") && !sc->routes.empty()) return true;
    // Reached only when there are no routes either. A scenario needs batch requests or routes.
    if (!root.HasMember("requests")) return fail("", "missing 'requests'");
    const JValue &reqs = root["requests"];
    if (!reqs.IsArray()) return fail("requests", "expected an array, got " + describe(reqs));
    if (reqs.Empty()) return fail("requests", "a scenario needs at least one request");
    // requestStarts records, for each request, the index of its first run, as a running sum of the
    // repeats. With repeats 3, 1 and 2, the starts are 0, 3 and 4, and the total is 6. The
    // kMaxRuns check after each request keeps the sum bounded.
    size_t runs = 0;
    for (rapidjson::SizeType i = 0; i < reqs.Size(); ++i) {
      sc->requests.emplace_back();
      if (!request(reqs[i], "requests[" + std::to_string(i) + "]", &sc->requests.back())) return false;
      sc->requestStarts.push_back(runs);
      runs += static_cast<size_t>(sc->requests.back().repeat);
      if (runs > kMaxRuns) return fail("requests", "more than " + std::to_string(kMaxRuns) + " runs in all");
    }
    return true;
  }

 private:
  // Only the first failure is recorded. Every parse step returns false straight away, so no later
  // message can overwrite it. The format is "source: where: message", for example "s.json:
  // requests[0].file: expected a string, got a number".
  bool fail(const Where &where, const std::string &message) {
    if (error_.empty()) error_ = source_ + ": " + (where.empty() ? "" : where.str() + ": ") + message;
    return false;
  }

  // Rejects the first member, in document order, whose name is not in keys. Nothing is ignored
  // silently, so a misspelled key becomes an error instead of a missing setting. The optional what
  // argument names the object in the message.
  bool allowOnly(const JValue &obj, const Where &where, std::initializer_list<const char *> keys,
                 const char *what = nullptr) {
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
      bool known = false;
      for (const char *k : keys) known = known || strcmp(k, it->name.GetString()) == 0;
      if (!known) {
        std::string message = std::string("unknown key '") + it->name.GetString() + "'";
        if (what) message += std::string(" in ") + what;
        return fail(where, message);
      }
    }
    return true;
  }

  // Turns a scalar into the text used for settings and server variables. Integers are tried before
  // doubles, so 3 becomes "3". A double is printed with 17 significant digits, enough to read back
  // the same value, so 0.1 becomes "0.10000000000000001". Booleans become "1" and the empty
  // string.
  bool scalarText(const JValue &v, const Where &where, std::string *out) {
    if (v.IsString()) {
      out->assign(v.GetString(), v.GetStringLength());
    } else if (v.IsInt64()) {
      *out = std::to_string(v.GetInt64());
    } else if (v.IsUint64()) {
      *out = std::to_string(v.GetUint64());
    } else if (v.IsDouble()) {
      // Large enough for any %.17g rendering of a double, including sign and exponent.
      char buf[64];
      snprintf(buf, sizeof(buf), "%.17g", v.GetDouble());
      *out = buf;
    } else if (v.IsBool()) {
      *out = v.GetBool() ? "1" : "";
    } else {
      return fail(where, "expected a string, number or boolean, got " + describe(v));
    }
    return true;
  }

  // Copies an object's members into ordered pairs. With scalars set (settings, server), numbers
  // and booleans are turned into text. Otherwise (env, cookies) only strings are accepted.
  bool stringMap(const JValue &obj, const Where &where, bool scalars,
                 std::vector<std::pair<std::string, std::string>> *out) {
    if (!obj.IsObject()) return fail(where, "expected an object, got " + describe(obj));
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
      std::string key = it->name.GetString();
      std::string value;
      if (scalars) {
        // The Where temporaries live until this full expression ends, which covers the whole
        // scalarText call.
        if (!scalarText(it->value, where + "." + key, &value)) return false;
      } else {
        if (!it->value.IsString()) return fail(where + "." + key, "expected a string, got " + describe(it->value));
        value.assign(it->value.GetString(), it->value.GetStringLength());
      }
      out->emplace_back(key, value);
    }
    return true;
  }

  // Each member of "classes" is a class named by its key. The class is appended before its name is
  // checked. On failure the whole scenario is discarded, so the half-filled entry does no harm.
  bool classes(const JValue &obj, Scenario *sc) {
    if (!obj.IsObject()) return fail("classes", "expected an object, got " + describe(obj));
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
      // A root node built from the full prefix. Nodes added under it below do not outlive this
      // iteration.
      Where where(std::string("classes.") + it->name.GetString());
      const JValue &c = it->value;
      if (!c.IsObject()) return fail(where, "expected an object, got " + describe(c));
      if (!allowOnly(c, where, {"parent", "methods", "properties"}, "a class")) return false;
      sc->classes.emplace_back();
      ClassDecl &decl = sc->classes.back();
      decl.name = it->name.GetString();
      if (decl.name.empty()) return fail("classes", "a class needs a name");
      if (c.HasMember("parent")) {
        if (!c["parent"].IsString()) return fail(where + ".parent", "expected a string, got " + describe(c["parent"]));
        decl.parent = c["parent"].GetString();
      }
      // The explicit Where(where, ...) is a temporary that lives for the whole call, so the
      // property nodes built inside can point at it.
      if (c.HasMember("properties") && !classProperties(c["properties"], Where(where, ".properties"), &decl)) {
        return false;
      }
      if (c.HasMember("methods")) {
        const JValue &m = c["methods"];
        if (!m.IsObject()) return fail(where + ".methods", "expected an object, got " + describe(m));
        for (auto mi = m.MemberBegin(); mi != m.MemberEnd(); ++mi) {
          decl.methods.emplace_back();
          if (!function(mi->name.GetString(), mi->value, where + ".methods." + mi->name.GetString(),
                        &decl.methods.back())) {
            return false;
          }
        }
      }
    }
    return true;
  }

  // "name": V (public) or "name": {"visibility": "protected", "value": V};
  // defaults are scalars, as in a class declaration.
  bool classProperties(const JValue &p, const Where &where, ClassDecl *decl) {
    if (!p.IsObject()) return fail(where, "expected an object, got " + describe(p));
    for (auto it = p.MemberBegin(); it != p.MemberEnd(); ++it) {
      Where pw(where, std::string(".") + it->name.GetString());
      PropertyDecl prop;
      prop.name.assign(it->name.GetString(), it->name.GetStringLength());
      if (prop.name.empty()) return fail(where, "a property needs a name");
      prop.access = ZEND_ACC_PUBLIC;
      const JValue *v = &it->value;
      if (v->IsObject()) {
        if (!allowOnly(*v, pw, {"visibility", "value"}, "a property")) return false;
        std::string visibility = "public";
        if (!stringAttr(*v, "visibility", pw, &visibility)) return false;
        if (visibility == "protected") {
          prop.access = ZEND_ACC_PROTECTED;
        } else if (visibility == "private") {
          prop.access = ZEND_ACC_PRIVATE;
        } else if (visibility != "public") {
          return fail(pw + ".visibility", "expected public, protected or private");
        }
        // Static, so that the pointer taken on the next line stays valid after this block ends. A
        // property written as an object without "value" therefore gets a null default.
        static const JValue kNull;
        v = v->HasMember("value") ? &(*v)["value"] : &kNull;
      }
      // Checked after the object form is unwrapped. {"visibility": "private", "value": [1]} is
      // rejected here, while a plain object written as the property itself has already been read
      // as the visibility form.
      if (v->IsObject() || v->IsArray()) return fail(pw, "a property's default is a scalar");
      if (!value(*v, pw, &prop.value)) return false;
      decl->properties.push_back(prop);
    }
    return true;
  }

  // How an internal function answers: "returns", "choose", "throws".
  bool replyAttrs(const JValue &s, const Where &where, Reply *reply) {
    if (s.HasMember("returns")) {
      const JValue &r = s["returns"];
      if (!r.IsArray() || r.Empty()) return fail(where + ".returns", "expected a non-empty array of values");
      for (rapidjson::SizeType i = 0; i < r.Size(); ++i) {
        reply->returns.emplace_back();
        if (!value(r[i], where + ".returns[" + std::to_string(i) + "]", &reply->returns.back())) return false;
      }
    }
    if (s.HasMember("choose")) {
      const JValue &c = s["choose"];
      if (!c.IsArray()) return fail(where + ".choose", "expected an array, got " + describe(c));
      for (rapidjson::SizeType i = 0; i < c.Size(); ++i) {
        Where cw(where, ".choose[" + std::to_string(i) + "]");
        const JValue &o = c[i];
        if (!o.IsObject()) return fail(cw, "expected an object, got " + describe(o));
        if (!allowOnly(o, cw, {"on", "when", "return"}, "a choice")) return false;
        if (!o.HasMember("when") || !o.HasMember("return")) return fail(cw, "a choice needs 'when' and 'return'");
        Choice choice;
        if (o.HasMember("on")) {
          const JValue &on = o["on"];
          // "on": "this" is stored as -1, so it cannot clash with an argument index, which must be
          // 0 or more.
          if (on.IsString() && std::string(on.GetString()) == "this") {
            choice.on = -1;
          } else if (on.IsInt() && on.GetInt() >= 0) {
            choice.on = on.GetInt();
          } else {
            return fail(cw + ".on", "expected an argument index or \"this\"");
          }
        }
        if (!value(o["when"], cw + ".when", &choice.when) || !value(o["return"], cw + ".return", &choice.ret)) {
          return false;
        }
        reply->choices.push_back(choice);
      }
    }
    if (s.HasMember("throws")) {
      const JValue &t = s["throws"];
      Where tw(where, ".throws");
      if (!t.IsObject()) return fail(tw, "expected an object, got " + describe(t));
      if (!allowOnly(t, tw, {"class", "message", "code"}, "a thrown exception") ||
          !stringAttr(t, "class", tw, &reply->throwClass, true) ||
          !stringAttr(t, "message", tw, &reply->throwMessage) || !longAttr(t, "code", tw, &reply->throwCode)) {
        return false;
      }
      // stringAttr with required only proves that "class" is present. An empty string is refused
      // here.
      if (reply->throwClass.empty()) return fail(tw + ".class", "expected a class name");
      reply->hasThrow = true;
    }
    return true;
  }

  bool function(const std::string &name, const JValue &f, const Where &where, FunctionDecl *decl) {
    if (name.empty()) return fail(where, "a function needs a name");
    if (!f.IsObject()) return fail(where, "expected an object, got " + describe(f));
    if (!allowOnly(f, where, {"user", "file", "return", "body", "returns", "choose", "throws"}, "a function")) {
      return false;
    }
    if (!replyAttrs(f, where, &decl->reply)) return false;
    decl->name = name;
    if (f.HasMember("user")) {
      if (!f["user"].IsBool()) return fail(where + ".user", "expected true or false, got " + describe(f["user"]));
      decl->user = f["user"].GetBool();
    }
    if (f.HasMember("file")) {
      if (!decl->user) return fail(where + ".file", "only a user function has a file");
      if (!f["file"].IsString()) return fail(where + ".file", "expected a string, got " + describe(f["file"]));
      decl->file = f["file"].GetString();
    }
    if (decl->user && (f.HasMember("returns") || f.HasMember("choose") || f.HasMember("throws"))) {
      return fail(where, "returns, choose and throws describe internal functions");
    }
    // A user function given no "file" is placed in /var/www/html/functions.php.
    if (decl->user && decl->file.empty()) decl->file = "/var/www/html/functions.php";
    if (f.HasMember("return")) {
      decl->hasReturn = true;
      if (!value(f["return"], where + ".return", &decl->ret)) return false;
    }
    if (f.HasMember("body")) {
      zend_uint line = 1;
      if (!body(f["body"], where + ".body", !decl->user, &line, &decl->body)) return false;
    }
    return true;
  }

  // An absent key leaves *out at the value the caller set. The key doubles as a root Where, since
  // these keys sit at the top level.
  bool nonNegative(const JValue &root, const char *key, long max, long *out) {
    if (!root.HasMember(key)) return true;
    const JValue &v = root[key];
    if (!v.IsInt64()) return fail(key, "expected an integer, got " + describe(v));
    if (v.GetInt64() < 0 || v.GetInt64() > max) return fail(key, "expected 0 to " + std::to_string(max));
    *out = static_cast<long>(v.GetInt64());
    return true;
  }

  // The keys of serve mode: routes, the worker request limit and the knobs.
  bool serveKeys(const JValue &root, Scenario *sc) {
    long maxRequests = 0;
    // The cap of 1000000000 fits in an int, so the narrowing cast on the next line keeps the
    // value.
    if (!nonNegative(root, "max_requests", 1000000000L, &maxRequests)) return false;
    sc->maxRequests = static_cast<int>(maxRequests);
    if (!nonNegative(root, "fork_delay_ms", 600000L, &sc->forkDelayMs)) return false;
    if (!nonNegative(root, "loader_shutdown_delay_ms", 600000L, &sc->loaderShutdownDelayMs)) return false;
    if (root.HasMember("worker_module_shutdown")) {
      const JValue &v = root["worker_module_shutdown"];
      if (!v.IsBool()) return fail("worker_module_shutdown", "expected true or false, got " + describe(v));
      sc->workerModuleShutdown = v.GetBool();
    }
    if (root.HasMember("loader_shutdown_delay_ms") && sc->model != "fpm") {
      return fail("loader_shutdown_delay_ms", "only the fpm process model has a loading process that shuts down");
    }
    if (!root.HasMember("routes")) return true;
    const JValue &routes = root["routes"];
    if (!routes.IsObject()) return fail("routes", "expected an object, got " + describe(routes));
    for (auto it = routes.MemberBegin(); it != routes.MemberEnd(); ++it) {
      std::string path(it->name.GetString(), it->name.GetStringLength());
      Where where(std::string("routes.") + path);
      Route route;
      route.prefix = !path.empty() && path.back() == '*';
      route.path = route.prefix ? path.substr(0, path.size() - 1) : path;
      if (route.path.empty() ? !route.prefix : route.path[0] != '/') {
        return fail(where, "a route is a path starting with '/' (a prefix when it ends in '*')");
      }
      for (const Route &r : sc->routes) {
        // A path is a duplicate only if its prefix flag matches too, so "/a" and "/a*" may both be
        // routes.
        if (r.path == route.path && r.prefix == route.prefix) return fail(where, "the route is given twice");
      }
      // The index is taken before emplace_back, so it names the slot about to be added.
      route.script = sc->routeScripts.size();
      sc->routeScripts.emplace_back();
      if (!request(it->value, where, &sc->routeScripts.back(), true)) return false;
      sc->routes.push_back(route);
    }
    return true;
  }

  // Fills one request. With route set, the request may not carry server, cookies, wait_for or
  // repeat, so the checks below for those keys apply only to batch requests. It may instead give a
  // script_name.
  bool request(const JValue &r, const Where &where, Request *req, bool route = false) {
    if (!r.IsObject()) return fail(where, "expected an object, got " + describe(r));
    if (route) {
      // A route's request comes from the network: its server variables and
      // cookies are the real ones.
      if (!allowOnly(r, where, {"name", "file", "body", "prepend", "script_name"}, "a route")) return false;
      if (r.HasMember("script_name")) {
        const JValue &n = r["script_name"];
        if (!n.IsString()) return fail(where + ".script_name", "expected a string, got " + describe(n));
        req->scriptName = n.GetString();
      }
    } else if (!allowOnly(r, where, {"name", "file", "server", "cookies", "body", "prepend", "wait_for", "repeat"}, "a request")) {
      return false;
    }
    // The Where temporary lasts for the whole call.
    if (r.HasMember("wait_for") && !waitFor(r["wait_for"], where + ".wait_for", req)) return false;
    if (r.HasMember("repeat")) {
      const JValue &n = r["repeat"];
      // The cast is safe because kMaxRuns is compared as a 64-bit value. A repeat of 0 or a
      // non-integer is refused.
      if (!n.IsInt64() || n.GetInt64() < 1 || n.GetInt64() > static_cast<int64_t>(kMaxRuns)) {
        return fail(where + ".repeat", "expected 1 to " + std::to_string(kMaxRuns) + " runs");
      }
      req->repeat = static_cast<long>(n.GetInt64());
    }
    if (r.HasMember("name")) {
      if (!r["name"].IsString()) return fail(where + ".name", "expected a string, got " + describe(r["name"]));
      req->name = r["name"].GetString();
    }
    if (!r.HasMember("file")) return fail(where, "a request needs its main 'file'");
    if (!r["file"].IsString()) return fail(where + ".file", "expected a string, got " + describe(r["file"]));
    req->file = r["file"].GetString();
    if (r.HasMember("server") && !stringMap(r["server"], where + ".server", true, &req->server)) return false;
    if (r.HasMember("cookies") && !stringMap(r["cookies"], where + ".cookies", false, &req->cookies)) return false;
    if (r.HasMember("body")) {
      // The main file, the prepended file and every route start their own line counter at 1.
      zend_uint line = 1;
      if (!body(r["body"], where + ".body", false, &line, &req->body)) return false;
    }
    if (r.HasMember("prepend")) {
      const JValue &p = r["prepend"];
      Where pw(where, ".prepend");
      if (!p.IsObject()) return fail(pw, "expected an object, got " + describe(p));
      if (!allowOnly(p, pw, {"file", "body"}, "a prepended file")) return false;
      // The prepended file's name is required. Its body is optional.
      if (!p.HasMember("file") || !p["file"].IsString()) return fail(pw, "a prepended file needs its 'file'");
      req->hasPrepend = true;
      req->prependFile = p["file"].GetString();
      if (p.HasMember("body")) {
        zend_uint line = 1;
        if (!body(p["body"], pw + ".body", false, &line, &req->prependBody)) return false;
      }
    }
    return true;
  }

  // Requires a non-empty file name. The timeout defaults to 10000 ms, and 0 to 3600000 ms is
  // accepted.
  bool waitFor(const JValue &w, const Where &where, Request *req) {
    if (!w.IsObject()) return fail(where, "expected an object, got " + describe(w));
    if (!allowOnly(w, where, {"file", "timeout_ms"}, "wait_for")) return false;
    if (!w.HasMember("file") || !w["file"].IsString() || !w["file"].GetStringLength()) {
      return fail(where, "wait_for needs the 'file' to wait for");
    }
    req->hasWaitFor = true;
    req->waitForFile = w["file"].GetString();
    req->waitForTimeoutMs = 10000;
    if (w.HasMember("timeout_ms")) {
      const JValue &t = w["timeout_ms"];
      if (!t.IsInt64() || t.GetInt64() < 0 || t.GetInt64() > 3600000) {
        return fail(where + ".timeout_ms", "expected 0 to 3600000 milliseconds");
      }
      req->waitForTimeoutMs = static_cast<long>(t.GetInt64());
    }
    return true;
  }

  // Converts any JSON value, counting every value, nested ones included, against kMaxValues for
  // the whole scenario. IsInt64 is tested before IsNumber, so 5 becomes a Long, while 5.0 and
  // integers above the int64 range, such as 18446744073709551615, become Doubles. Arrays become
  // Lists, element by element. Objects go to objectValue.
  bool value(const JValue &j, const Where &where, Value *out) {
    if (++values_ > kMaxValues) return fail(where, "more than " + std::to_string(kMaxValues) + " values in all");
    if (j.IsNull()) {
      out->kind = Value::Null;
    } else if (j.IsBool()) {
      out->kind = Value::Bool;
      out->b = j.GetBool();
    } else if (j.IsInt64()) {
      out->kind = Value::Long;
      out->l = static_cast<long>(j.GetInt64());
    } else if (j.IsNumber()) {
      out->kind = Value::Double;
      out->d = j.GetDouble();
    } else if (j.IsString()) {
      out->kind = Value::String;
      out->s.assign(j.GetString(), j.GetStringLength());
    } else if (j.IsArray()) {
      out->kind = Value::List;
      for (rapidjson::SizeType i = 0; i < j.Size(); ++i) {
        out->items.emplace_back();
        if (!value(j[i], where + "[" + std::to_string(i) + "]", &out->items.back())) return false;
      }
    } else {
      return objectValue(j, where, out);
    }
    return true;
  }

  // An object value is recognised by the first of var, map, new, this or resource that it
  // contains, checked in that order. Each form then allows only its own key, plus "properties" for
  // new. So {"var": "x", "map": {}} fails with "unknown key 'map' in a variable value".
  bool objectValue(const JValue &j, const Where &where, Value *out) {
    if (j.HasMember("var")) {
      if (!allowOnly(j, where, {"var"}, "a variable value")) return false;
      if (!j["var"].IsString() || !j["var"].GetStringLength()) return fail(where + ".var", "expected a variable name");
      out->kind = Value::Var;
      out->s = j["var"].GetString();
      return true;
    }
    if (j.HasMember("map")) {
      if (!allowOnly(j, where, {"map"}, "a map value")) return false;
      const JValue &m = j["map"];
      if (!m.IsObject()) return fail(where + ".map", "expected an object, got " + describe(m));
      out->kind = Value::Map;
      for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
        // keys and items grow together, so keys[i] names items[i]. newValue keeps the same pairing
        // for properties.
        out->keys.emplace_back(it->name.GetString(), it->name.GetStringLength());
        out->items.emplace_back();
        if (!value(it->value, where + ".map." + it->name.GetString(), &out->items.back())) return false;
      }
      return true;
    }
    if (j.HasMember("new")) {
      if (!allowOnly(j, where, {"new", "properties"}, "an object value")) return false;
      return newValue(j, where, out);
    }
    if (j.HasMember("this")) {
      if (!allowOnly(j, where, {"this"}, "a $this value")) return false;
      if (!j["this"].IsBool() || !j["this"].GetBool()) return fail(where + ".this", "expected true");
      out->kind = Value::This;
      return true;
    }
    if (j.HasMember("resource")) {
      if (!allowOnly(j, where, {"resource"}, "a resource value")) return false;
      if (!j["resource"].IsString()) return fail(where + ".resource", "expected a resource type name");
      out->kind = Value::Resource;
      out->s = j["resource"].GetString();
      return true;
    }
    return fail(where, "a value written as an object needs one of var, map, new, this or resource");
  }

  // Shared by "new" values and new steps. A step passes its whole object, which also holds its
  // constructor keys, so this reads only "new" and "properties".
  bool newValue(const JValue &j, const Where &where, Value *out) {
    if (!j["new"].IsString() || !j["new"].GetStringLength()) return fail(where + ".new", "expected a class name");
    out->kind = Value::New;
    out->s = j["new"].GetString();
    if (j.HasMember("properties")) {
      const JValue &p = j["properties"];
      if (!p.IsObject()) return fail(where + ".properties", "expected an object, got " + describe(p));
      for (auto it = p.MemberBegin(); it != p.MemberEnd(); ++it) {
        out->keys.emplace_back(it->name.GetString(), it->name.GetStringLength());
        out->items.emplace_back();
        if (!value(it->value, where + ".properties." + it->name.GetString(), &out->items.back())) return false;
      }
    }
    return true;
  }

  // An absent key leaves *out unchanged, unless required is set. Callers preset their defaults
  // before the call.
  bool stringAttr(const JValue &s, const char *key, const Where &where, std::string *out, bool required = false) {
    if (!s.HasMember(key)) {
      if (required) return fail(where, std::string("missing '") + key + "'");
      return true;
    }
    const JValue &v = s[key];
    if (!v.IsString()) return fail(where + "." + key, "expected a string, got " + describe(v));
    out->assign(v.GetString(), v.GetStringLength());
    return true;
  }

  bool boolAttr(const JValue &s, const char *key, const Where &where, bool *out) {
    if (!s.HasMember(key)) return true;
    const JValue &v = s[key];
    if (!v.IsBool()) return fail(where + "." + key, "expected true or false, got " + describe(v));
    *out = v.GetBool();
    return true;
  }

  // Accepts any 64-bit integer. On a platform with a 32-bit long, the cast keeps only part of the
  // value.
  bool longAttr(const JValue &s, const char *key, const Where &where, long *out) {
    if (!s.HasMember(key)) return true;
    const JValue &v = s[key];
    if (!v.IsInt64()) return fail(where + "." + key, "expected an integer, got " + describe(v));
    *out = static_cast<long>(v.GetInt64());
    return true;
  }

  // Attributes shared by the calling steps: arguments, object, results.
  bool callAttrs(const JValue &s, const Where &where, Step *st) {
    if (!stringAttr(s, "class", where, &st->cls)) return false;
    if (s.HasMember("object")) {
      st->hasObject = true;
      if (!value(s["object"], where + ".object", &st->object)) return false;
    }
    if (!boolAttr(s, "static", where, &st->isStatic)) return false;
    if (st->isStatic && st->hasObject) return fail(where, "a static call has no object");
    if (st->isStatic && st->cls.empty()) return fail(where, "a static call needs its class");
    if (s.HasMember("args")) {
      const JValue &a = s["args"];
      if (!a.IsArray()) return fail(where + ".args", "expected an array, got " + describe(a));
      for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
        st->args.emplace_back();
        if (!value(a[i], where + ".args[" + std::to_string(i) + "]", &st->args.back())) return false;
      }
    }
    return resultAttrs(s, where, st);
  }

  // The result counts as used when it is stored ("as") or echoed. An explicit result_used may turn
  // that on, but setting it false while as or echo_result needs the result is refused.
  bool resultAttrs(const JValue &s, const Where &where, Step *st) {
    if (s.HasMember("return")) {
      st->hasReturn = true;
      if (!value(s["return"], where + ".return", &st->ret)) return false;
    }
    if (!stringAttr(s, "as", where, &st->as)) return false;
    if (s.HasMember("as") && st->as.empty()) return fail(where + ".as", "expected a variable name");
    if (!boolAttr(s, "echo_result", where, &st->echo)) return false;
    st->resultUsed = st->echo || !st->as.empty();
    if (s.HasMember("result_used")) {
      bool used = false;
      if (!boolAttr(s, "result_used", where, &used)) return false;
      if (!used && st->resultUsed) return fail(where + ".result_used", "false, but 'as' or 'echo_result' uses the result");
      st->resultUsed = used;
    }
    return true;
  }

  // Parses one step. It finds the single kind key, assigns a line number and then takes the branch
  // for that kind. Each branch allows only its own keys. When a step gives no "line", it takes the
  // previous line plus 1, and *line carries the number to the next step. Steps after counter 1 get
  // 2, 3 and 4, and a step with "line": 10 makes the next one 11.
  bool step(const JValue &s, const Where &where, bool inInternal, zend_uint *line, Step *st) {
    if (!s.IsObject()) return fail(where, "a step is an object, got " + describe(s));
    const char *kind = nullptr;
    for (const char *k : kStepKinds) {
      if (!s.HasMember(k)) continue;
      // Both names are reported, so a step such as {"echo": "x", "exit": 0} shows where it is
      // ambiguous.
      if (kind) return fail(where, std::string("a step has one kind, this one has both '") + kind + "' and '" + k + "'");
      kind = k;
    }
    if (!kind) {
      // The step's first key, whatever it is, is shown to help spot a misspelled kind.
      std::string first = s.MemberCount() ? s.MemberBegin()->name.GetString() : "";
      return fail(where, "unknown step" + (first.empty() ? std::string() : " '" + first + "'") +
                             " (expected one of: " + kindList() + ")");
    }
    if (s.HasMember("line")) {
      const JValue &l = s["line"];
      if (!l.IsUint()) return fail(where + ".line", "expected a line number, got " + describe(l));
      st->line = l.GetUint();
    } else {
      st->line = *line + 1;
    }
    *line = st->line;
    const JValue &main = s[kind];
    std::string k = kind;
    std::string what = "a " + k + " step";

    // Reads the kind's own value as a string and reports a wrong type under where + "." + kind.
    auto mainString = [&](std::string *out) -> bool {
      if (!main.IsString()) return fail(where + "." + k, "expected a string, got " + describe(main));
      out->assign(main.GetString(), main.GetStringLength());
      return true;
    };
    auto nested = [&](const char *key, bool internal, Body *b, zend_uint *counter) -> bool {
      if (!s.HasMember(key)) return true;
      zend_uint fresh = 1;
      return body(s[key], where + "." + key, internal, counter ? counter : &fresh, b);
    };

    // A call may give a "file" and a "body". The body is parsed as ordinary code with its own line
    // counter.
    if (k == "call") {
      st->kind = StepKind::Call;
      if (!allowOnly(s, where, {"call", "line", "class", "object", "static", "args", "return", "body", "file", "as",
                                "echo_result", "result_used"}, what.c_str()) ||
          !mainString(&st->name) || !callAttrs(s, where, st) || !stringAttr(s, "file", where, &st->file) ||
          !nested("body", false, &st->body, nullptr)) {
        return false;
      }
      if (st->name.empty()) return fail(where + ".call", "expected a function name");
    } else if (k == "internal") {
      st->kind = StepKind::Internal;
      if (!allowOnly(s, where, {"internal", "line", "class", "object", "static", "args", "return", "body", "as",
                                "echo_result", "result_used", "returns", "choose", "throws"}, what.c_str()) ||
          !mainString(&st->name) || !callAttrs(s, where, st) || !nested("body", true, &st->body, nullptr) ||
          !replyAttrs(s, where, &st->reply)) {
        return false;
      }
      if (st->name.empty()) return fail(where + ".internal", "expected a function name");
    } else if (k == "new") {
      st->kind = StepKind::New;
      if (!allowOnly(s, where, {"new", "line", "properties", "args", "constructor", "constructor_name", "body", "file",
                                "return", "as", "throws"},
                     what.c_str()) ||
          !replyAttrs(s, where, &st->reply) ||
          !mainString(&st->name) || !newValue(s, where, &st->object) || !stringAttr(s, "as", where, &st->as) ||
          !stringAttr(s, "file", where, &st->file)) {
        return false;
      }
      std::string ctor;
      if (!stringAttr(s, "constructor", where, &ctor)) return false;
      if (ctor == "user") {
        st->ctor = 1;
      } else if (ctor == "internal") {
        st->ctor = 2;
      } else if (!ctor.empty()) {
        return fail(where + ".constructor", "expected \"user\" or \"internal\"");
      }
      // The reply was parsed before the constructor kind was known, so "throws" is checked against
      // it here.
      if (st->reply.hasThrow && st->ctor != 2) return fail(where + ".throws", "only an internal constructor throws this way");
      if (!st->ctor && (s.HasMember("args") || s.HasMember("body") || s.HasMember("return") || s.HasMember("file") ||
                        s.HasMember("constructor_name"))) {
        return fail(where, "args, body, return, file and constructor_name belong to a constructor: add \"constructor\"");
      }
      if (!stringAttr(s, "constructor_name", where, &st->ctorName)) return false;
      if (st->ctorName.empty()) return fail(where + ".constructor_name", "expected a method name");
      if (s.HasMember("args")) {
        const JValue &a = s["args"];
        if (!a.IsArray()) return fail(where + ".args", "expected an array, got " + describe(a));
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
          st->args.emplace_back();
          if (!value(a[i], where + ".args[" + std::to_string(i) + "]", &st->args.back())) return false;
        }
      }
      if (s.HasMember("return")) {
        if (st->ctor != 2) return fail(where + ".return", "only an internal constructor has a return value");
        st->hasReturn = true;
        if (!value(s["return"], where + ".return", &st->ret)) return false;
      }
      // A constructor's body is parsed with the restrictions for internal bodies only when the
      // constructor is internal.
      if (!nested("body", st->ctor == 2, &st->body, nullptr)) return false;
    } else if (k == "include" || k == "include_once" || k == "require" || k == "require_once" || k == "eval") {
      // Including files and eval are refused inside an internal body. So is try, further down.
      if (inInternal) return fail(where, k + " is not allowed in an internal function's body");
      st->kind = k == "eval" ? StepKind::Eval : StepKind::Include;
      // The Zend include type is kept in number. compileBody copies it into the opcode's
      // extended_value.
      st->number = k == "eval" ? ZEND_EVAL
                   : k == "include" ? ZEND_INCLUDE
                   : k == "include_once" ? ZEND_INCLUDE_ONCE
                   : k == "require" ? ZEND_REQUIRE
                                    : ZEND_REQUIRE_ONCE;
      if (!allowOnly(s, where, {kind, "line", "body", "return", "as", "echo_result", "result_used", "parse_error"},
                     what.c_str()) ||
          !mainString(&st->name) || !resultAttrs(s, where, st) || !nested("body", false, &st->body, nullptr)) {
        return false;
      }
      // Only include steps need a file name. An eval step's string may be empty.
      if (st->kind == StepKind::Include && st->name.empty()) return fail(where + "." + k, "expected a file name");
      // flag marks a step whose file or code is described as failing to parse. text holds the
      // message.
      if (s.HasMember("parse_error")) {
        if (!s["parse_error"].IsString()) return fail(where + ".parse_error", "expected a message");
        st->text = s["parse_error"].GetString();
        st->flag = true;
      }
    } else if (k == "echo") {
      st->kind = StepKind::Echo;
      if (!allowOnly(s, where, {"echo", "line"}, what.c_str()) || !mainString(&st->text)) return false;
    } else if (k == "header") {
      // header(line, replace, code)
      st->kind = StepKind::Internal;
      std::string text;
      bool replace = true;
      long code = 0;
      if (!allowOnly(s, where, {"header", "line", "replace", "code"}, what.c_str()) || !mainString(&text) ||
          !boolAttr(s, "replace", where, &replace) || !longAttr(s, "code", where, &code)) {
        return false;
      }
      st->name = "header";
      st->args = {textValue(text), boolValue(replace), longValue(code)};
    } else if (k == "status") {
      st->kind = StepKind::Internal;
      if (!allowOnly(s, where, {"status", "line"}, what.c_str())) return false;
      // Accepts 100 to 999 and makes a call of http_response_code with that single argument.
      if (!main.IsInt() || main.GetInt() < 100 || main.GetInt() > 999) {
        return fail(where + ".status", "expected an HTTP status code, got " + describe(main));
      }
      st->name = "http_response_code";
      st->args = {longValue(main.GetInt())};
    } else if (k == "setcookie") {
      // setcookie() or setrawcookie(name, value, expires, path, domain, secure, httponly)
      st->kind = StepKind::Internal;
      std::string name, value, path, domain;
      long expires = 0;
      bool secure = false, httponly = false, raw = false;
      if (!allowOnly(s, where, {"setcookie", "line", "value", "expires", "path", "domain", "secure", "httponly", "raw"},
                     what.c_str()) ||
          !mainString(&name) || !stringAttr(s, "value", where, &value) || !longAttr(s, "expires", where, &expires) ||
          !stringAttr(s, "path", where, &path) || !stringAttr(s, "domain", where, &domain) ||
          !boolAttr(s, "secure", where, &secure) || !boolAttr(s, "httponly", where, &httponly) ||
          !boolAttr(s, "raw", where, &raw)) {
        return false;
      }
      // "raw" chooses setrawcookie. Both take the same seven arguments, filled with defaults
      // (empty strings, 0, false) where keys are missing.
      st->name = raw ? "setrawcookie" : "setcookie";
      st->args = {textValue(name),   textValue(value),  longValue(expires), textValue(path),
                  textValue(domain), boolValue(secure), boolValue(httponly)};
    } else if (isBuiltinStep(k)) {
      st->kind = StepKind::Internal;
      st->name = k;
      if (!allowOnly(s, where, {kind, "line", "args", "as", "echo_result", "result_used"}, what.c_str())) return false;
      // A kind value of true means no leading argument. {"ob_start": true} calls with no
      // arguments, and {"http_response_code": 404} passes 404. false is not skipped: it is passed
      // as an argument.
      if (!(main.IsBool() && main.GetBool())) {
        st->args.emplace_back();
        if (!value(main, where + "." + k, &st->args.back())) return false;
      }
      if (s.HasMember("args")) {
        const JValue &a = s["args"];
        if (!a.IsArray()) return fail(where + ".args", "expected an array, got " + describe(a));
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
          st->args.emplace_back();
          if (!value(a[i], where + ".args[" + std::to_string(i) + "]", &st->args.back())) return false;
        }
      }
      if (!resultAttrs(s, where, st)) return false;
    } else if (k == "set_property") {
      st->kind = StepKind::SetProperty;
      if (!allowOnly(s, where, {"set_property", "line", "object", "value"}, what.c_str()) || !mainString(&st->name)) {
        return false;
      }
      if (st->name.empty()) return fail(where + ".set_property", "expected a property name");
      // A property step always has an object. Without "object", it sets the property on $this.
      st->hasObject = true;
      if (s.HasMember("object")) {
        if (!value(s["object"], where + ".object", &st->object)) return false;
      } else {
        st->object.kind = Value::This;
      }
      if (!s.HasMember("value")) return fail(where, "missing 'value'");
      if (!value(s["value"], where + ".value", &st->value)) return false;
    } else if (k == "repeat") {
      st->kind = StepKind::Repeat;
      if (!allowOnly(s, where, {"repeat", "line", "body"}, what.c_str())) return false;
      // 0 to 10000000 runs are accepted, and 0 runs the body never. The body shares the outer line
      // counter, so its steps are numbered in line with the steps around it.
      if (!main.IsInt64() || main.GetInt64() < 0 || main.GetInt64() > 10000000) {
        return fail(where + ".repeat", "expected 0 to 10000000 runs");
      }
      st->number = static_cast<long>(main.GetInt64());
      if (!s.HasMember("body")) return fail(where, "missing 'body'");
      if (!body(s["body"], where + ".body", inInternal, line, &st->body)) return false;
    } else if (k == "throw") {
      st->kind = StepKind::Throw;
      // flag records whether the throw gave its own line.
      st->flag = s.HasMember("line");
      if (!allowOnly(s, where, {"throw", "line", "message", "code", "file"}, what.c_str()) ||
          !mainString(&st->name) || !stringAttr(s, "message", where, &st->text) ||
          !longAttr(s, "code", where, &st->number) || !stringAttr(s, "file", where, &st->file)) {
        return false;
      }
      if (st->name.empty()) return fail(where + ".throw", "expected a class name");
    } else if (k == "try") {
      // The try body is the kind's own value. The try body, the catch bodies and the finally body
      // share the outer line counter. At least one catch or a finally is required.
      if (inInternal) return fail(where, "try is not allowed in an internal function's body");
      st->kind = StepKind::Try;
      if (!allowOnly(s, where, {"try", "line", "catch", "finally"}, what.c_str()) ||
          !body(main, where + ".try", false, line, &st->body)) {
        return false;
      }
      if (s.HasMember("catch")) {
        const JValue &c = s["catch"];
        if (!c.IsArray()) return fail(where + ".catch", "expected an array, got " + describe(c));
        for (rapidjson::SizeType i = 0; i < c.Size(); ++i) {
          Where cw(where, ".catch[" + std::to_string(i) + "]");
          const JValue &clause = c[i];
          if (!clause.IsObject()) return fail(cw, "expected an object, got " + describe(clause));
          if (!allowOnly(clause, cw, {"class", "as", "body"}, "a catch clause")) return false;
          st->catches.emplace_back();
          Catch &ca = st->catches.back();
          // Each catch names its class. The variable name and the body are optional.
          if (!stringAttr(clause, "class", cw, &ca.cls, true) || !stringAttr(clause, "as", cw, &ca.as)) return false;
          if (clause.HasMember("body") && !body(clause["body"], cw + ".body", false, line, &ca.body)) return false;
        }
      }
      if (s.HasMember("finally")) {
        st->hasFinally = true;
        if (!body(s["finally"], where + ".finally", false, line, &st->finallyBody)) return false;
      }
      if (st->catches.empty() && !st->hasFinally) return fail(where, "a try step needs 'catch' or 'finally'");
    } else if (k == "error" || k == "warning" || k == "notice" || k == "fatal") {
      st->kind = StepKind::Error;
      // The kind sets the default error type: "error" and "warning" become E_WARNING, "notice"
      // becomes E_NOTICE and "fatal" becomes E_ERROR. Only "error" may override it with "type",
      // given as a number or a constant's name.
      st->number = k == "warning" ? E_WARNING : k == "notice" ? E_NOTICE : k == "fatal" ? E_ERROR : E_WARNING;
      if (k == "error") {
        if (!allowOnly(s, where, {"error", "line", "type"}, what.c_str())) return false;
        if (s.HasMember("type")) {
          const JValue &t = s["type"];
          if (t.IsInt()) {
            st->number = t.GetInt();
          } else if (!t.IsString() || !errorTypeByName(t.GetString(), &st->number)) {
            return fail(where + ".type", "expected an error type number or name (E_WARNING, ...)");
          }
        }
      } else if (!allowOnly(s, where, {kind, "line"}, what.c_str())) {
        return false;
      }
      if (!mainString(&st->text)) return false;
    } else if (k == "exit") {
      st->kind = StepKind::Exit;
      if (!allowOnly(s, where, {"exit", "line"}, what.c_str())) return false;
      // A string exit is a message, marked by flag. An integer is the exit status.
      if (main.IsString()) {
        st->flag = true;
        st->text.assign(main.GetString(), main.GetStringLength());
      } else if (main.IsInt()) {
        st->number = main.GetInt();
      } else {
        return fail(where + ".exit", "expected an exit status or a message, got " + describe(main));
      }
    } else if (k == "sleep_ms") {
      st->kind = StepKind::Sleep;
      if (!allowOnly(s, where, {"sleep_ms", "line"}, what.c_str())) return false;
      if (!main.IsInt() || main.GetInt() < 0 || main.GetInt() > 10000) {
        return fail(where + ".sleep_ms", "expected 0 to 10000 milliseconds");
      }
      st->number = main.GetInt();
    } else if (k == "set") {
      st->kind = StepKind::Set;
      if (!allowOnly(s, where, {"set", "line", "value"}, what.c_str()) || !mainString(&st->name)) return false;
      if (!s.HasMember("value")) return fail(where, "missing 'value'");
      if (!value(s["value"], where + ".value", &st->value)) return false;
    } else if (k == "unset") {
      st->kind = StepKind::Unset;
      if (!allowOnly(s, where, {"unset", "line"}, what.c_str()) || !mainString(&st->name)) return false;
    }
    // Both set and unset name a variable, so the check is shared after the branches.
    if ((st->kind == StepKind::Set || st->kind == StepKind::Unset) && st->name.empty()) {
      return fail(where + "." + k, "expected a variable name");
    }
    return true;
  }

  // Checks the step budget, then parses the steps in place. resize fixes the vector's size before
  // any step is filled, and nothing appends to it afterwards, so the addresses that compileBody
  // later takes stay valid.
  bool body(const JValue &b, const Where &where, bool inInternal, zend_uint *line, Body *out) {
    if (!b.IsArray()) return fail(where, "expected an array of steps, got " + describe(b));
    // Counted before the steps are made, so that a file of too many steps
    // is refused without first building them all.
    if (b.Size() > kMaxSteps - steps_) {
      return fail(where + "[" + std::to_string(kMaxSteps - steps_) + "]",
                  "more than " + std::to_string(kMaxSteps) + " steps in all");
    }
    steps_ += b.Size();
    out->steps.resize(b.Size());
    for (rapidjson::SizeType i = 0; i < b.Size(); ++i) {
      if (!step(b[i], where + "[" + std::to_string(i) + "]", inInternal, line, &out->steps[i])) return false;
    }
    return true;
  }

  // The file name or label put in front of every message.
  std::string source_;
  std::string error_;
  // Counted by body() before the steps are built.
  size_t steps_ = 0;
  // Every value parsed, nested ones included.
  size_t values_ = 0;
};

void compileBody(Body *b);

// Compiles the nested bodies first, then points the step's behaviour at its body and its return
// value. An empty body and a missing return are both left as null, so the runtime can tell
// "nothing given" apart from an empty list.
void compileStep(Step *st) {
  compileBody(&st->body);
  for (Catch &c : st->catches) compileBody(&c.body);
  compileBody(&st->finallyBody);
  st->behaviour.body = st->body.steps.empty() ? nullptr : &st->body;
  st->behaviour.ret = st->hasReturn ? &st->ret : nullptr;
  st->behaviour.reply = &st->reply;
}

// Builds one op per step, plus a final ZEND_RETURN. Each op's handler holds the address of its
// step. Step kinds without a matching opcode stay ZEND_NOP. Nested bodies are compiled first, so
// that their temps counts can be read in the loop.
void compileBody(Body *b) {
  for (Step &st : b->steps) compileStep(&st);
  b->ops.assign(b->steps.size() + 1, zend_op());
  // Starts from one temporary per op. Only repeat and try steps raise this to the largest count
  // among their nested bodies. The bodies of call, internal and new steps are not counted here.
  zend_uint temps = static_cast<zend_uint>(b->ops.size());
  for (size_t i = 0; i < b->steps.size(); ++i) {
    Step &st = b->steps[i];
    zend_op &op = b->ops[i];
    op.handler = &st;
    op.lineno = st.line;
    // Takes the address of temporary slot i in a frame based at null, which is the byte offset of
    // that slot. The cast narrows it to the op's result field.
    op.result.var = static_cast<zend_uint>(
        reinterpret_cast<zend_intptr_t>(EX_TMP_VAR_NUM(static_cast<zend_execute_data *>(nullptr), i)));
    op.op1_type = op.op2_type = IS_UNUSED;
    op.result_type = IS_UNUSED;
    op.opcode = ZEND_NOP;
    switch (st.kind) {
      case StepKind::Call:
      case StepKind::Internal:
        op.opcode = ZEND_DO_FCALL;
        op.extended_value = st.args.size();
        // A call whose result nobody stores or echoes is marked EXT_TYPE_UNUSED.
        op.result_type = IS_VAR | (st.resultUsed ? 0 : EXT_TYPE_UNUSED);
        break;
      case StepKind::New:
        // The constructor call; the new object itself is the step's value.
        op.opcode = st.ctor ? ZEND_DO_FCALL : ZEND_NEW;
        op.extended_value = st.args.size();
        op.result_type = IS_VAR | (st.ctor ? EXT_TYPE_UNUSED : 0);
        break;
      case StepKind::Include:
      case StepKind::Eval:
        op.opcode = ZEND_INCLUDE_OR_EVAL;
        // The Zend include or eval type stored by step().
        op.extended_value = static_cast<zend_ulong>(st.number);
        op.result_type = IS_VAR | (st.resultUsed ? 0 : EXT_TYPE_UNUSED);
        break;
      case StepKind::Echo:
        op.opcode = ZEND_ECHO;
        break;
      case StepKind::Throw:
        op.opcode = ZEND_THROW;
        break;
      case StepKind::Exit:
        op.opcode = ZEND_EXIT;
        break;
      default:
        break;
    }
    if (st.kind == StepKind::Repeat) temps = std::max(temps, st.body.temps);
    if (st.kind == StepKind::Try) {
      temps = std::max(temps, st.body.temps);
      for (const Catch &c : st.catches) temps = std::max(temps, c.body.temps);
      temps = std::max(temps, st.finallyBody.temps);
    }
  }
  zend_op &ret = b->ops.back();
  ret.opcode = ZEND_RETURN;
  ret.lineno = b->steps.empty() ? 1 : b->steps.back().line;
  ret.op1_type = ret.op2_type = ret.result_type = IS_UNUSED;
  b->temps = temps;
}

// Like compileStep, for a declared function or method. Behaviour points into the declaration
// itself, so the declaration must not move after this.
void compileFunction(FunctionDecl *f) {
  compileBody(&f->body);
  f->behaviour.body = f->body.steps.empty() ? nullptr : &f->body;
  f->behaviour.ret = f->hasReturn ? &f->ret : nullptr;
  f->behaviour.reply = &f->reply;
}

// Reads a whole regular file of at most limit bytes. Anything else (a
// directory, a device such as /dev/zero, a file that is too large) is a
// clear error, never an attempt to hold it all.
bool readFile(const std::string &path, size_t limit, std::string *out, std::string *error, const char *what) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes. Worker models fork and may
  // run other programs.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read ") + what + " '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  // Directories are refused up front. Other kinds of file are simply read, and the size limit
  // below stops endless sources.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *error = std::string("cannot read ") + what + " '" + path + "': " + (S_ISDIR(st.st_mode) ? "it is a directory" : strerror(errno));
    close(fd);
    return false;
  }
  out->clear();
  // A 64 KiB stack buffer, so each pass reads at most that much.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read ") + what + " '" + path + "': " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // Checked before each append. At most limit bytes are ever kept, and a device such as
    // /dev/zero stops after roughly limit plus one buffer has been read.
    if (out->size() + static_cast<size_t>(n) > limit) {
      *error = std::string(what) + " '" + path + "' is larger than " + std::to_string(limit) + " bytes";
      close(fd);
      // Cleared so that a failure never hands back partial text.
      out->clear();
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

void lineAndColumn(const std::string &text, size_t offset, size_t *line, size_t *column) {
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

// The offset at which the JSON text nests deeper than kMaxNesting, or
// npos. Strings are skipped, so brackets inside them do not count.
size_t tooDeep(const std::string &text) {
  // Opening brackets outside strings raise the depth. Closing ones lower it without checking that
  // they match. Unbalanced text returns npos and is left for the JSON parser to reject.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string::npos;
}

// Strips spaces, tabs, CR and LF from both ends. A string of only those becomes empty.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace {

// Checks run in an order that keeps the JSON parser from ever seeing bad input: NUL bytes first,
// then excessive nesting, then the parse itself, then the scenario's shape. Compilation comes
// last.
std::unique_ptr<Scenario> parseScenarioText(const std::string &text, const std::string &source, std::string *error) {
  size_t line, column;
  // Returns nullptr, so each failure path converts it to an empty unique_ptr and writes "source:
  // line L, column C: message".
  auto failAt = [&](size_t offset, const std::string &message) {
    lineAndColumn(text, offset, &line, &column);
    *error = source + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
    return nullptr;
  };
  // The parser would take a NUL byte for the end of the text and ignore
  // whatever follows it.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) return failAt(nul, "a NUL byte in the scenario");
  size_t deep = tooDeep(text);
  if (deep != std::string::npos) return failAt(deep, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  rapidjson::Document doc;
  // The iterative mode parses without recursion, on top of the nesting cap already checked. The
  // explicit length covers the whole text.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError()) {
    // The library reports a byte offset, which failAt turns into a line and a column.
    return failAt(doc.GetErrorOffset(), rapidjson::GetParseError_En(doc.GetParseError()));
  }
  std::unique_ptr<Scenario> sc(new Scenario());
  ScenarioParser parser(source);
  if (!parser.parse(doc, sc.get())) {
    *error = parser.error();
    return nullptr;
  }
  // Compiled once the tree is complete: instructions point at their steps.
  for (ClassDecl &c : sc->classes) {
    for (FunctionDecl &m : c.methods) compileFunction(&m);
  }
  for (FunctionDecl &f : sc->functions) compileFunction(&f);
  for (Request &r : sc->requests) {
    compileBody(&r.body);
    // Compiled even when empty, so each request's body ends in its own return op.
    compileBody(&r.prependBody);
  }
  for (Request &r : sc->routeScripts) {
    compileBody(&r.body);
    compileBody(&r.prependBody);
  }
  return sc;
}

}  // namespace

// A scenario too large for memory is refused by the limits; what the
// allocator still cannot give is a message too, not an abort.
std::unique_ptr<Scenario> parseScenario(const std::string &text, const std::string &source, std::string *error) {
  // Every failure leaves a message in *error and returns null. Memory exhaustion anywhere in
  // parsing or compiling is turned into a message too.
  try {
    return parseScenarioText(text, source, error);
  } catch (const std::bad_alloc &) {
    *error = source + ": not enough memory to read the scenario";
    return nullptr;
  }
}

// The path doubles as the source in messages. The catch also covers the memory read for the file's
// text.
std::unique_ptr<Scenario> loadScenario(const std::string &path, std::string *error) {
  try {
    std::string text;
    if (!readFile(path, kMaxScenarioBytes, &text, error, "scenario")) return nullptr;
    return parseScenario(text, path, error);
  } catch (const std::bad_alloc &) {
    *error = path + ": not enough memory to read the scenario";
    return nullptr;
  }
}

// The total number of runs: the last request's first run plus its repeat. With repeats 3, 1 and 2,
// the starts are 0, 3 and 4, giving 4 + 2 = 6. A scenario with only routes has 0.
size_t requestCount(const Scenario &scenario) {
  if (scenario.requests.empty()) return 0;
  return scenario.requestStarts.back() + static_cast<size_t>(scenario.requests.back().repeat);
}

// Finds the request that owns a run. upper_bound returns the first start greater than run, and the
// entry before it is the owner. With starts 0, 3 and 4, run 3 lands on index 2 and so belongs to
// request 1, and run 5 lands at the end and belongs to request 2. run must be below
// requestCount(). Since the first start is 0, the index never falls below 0.
const Request &requestAt(const Scenario &scenario, size_t run) {
  auto next = std::upper_bound(scenario.requestStarts.begin(), scenario.requestStarts.end(), run);
  return scenario.requests[static_cast<size_t>(next - scenario.requestStarts.begin()) - 1];
}

// Reads an ini text line by line. Blank lines and lines starting with ';' or '#' are skipped.
// Section headers are checked for their ']' and then ignored. Every other line must be name =
// value. extension lines are collected apart. Other settings are kept in order, so a name given
// twice appears twice.
bool parseIni(const std::string &text, const std::string &source, IniFile *out, std::string *error) {
  std::istringstream in(text);
  std::string raw;
  // 1-based once the loop increments it, so messages name the line that failed.
  int number = 0;
  auto fail = [&](const std::string &message) {
    *error = source + ":" + std::to_string(number) + ": " + message;
    return false;
  };
  while (std::getline(in, raw)) {
    ++number;
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("a section header needs its closing ']'");
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected 'name = value', got '" + line + "'");
    std::string key = trim(line.substr(0, eq));
    if (key.empty()) return fail("missing name before '='");
    // Names may not contain spaces, quotes or ';'. The trim on the line above already removed
    // spaces around the name.
    for (char c : key) {
      if (isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ';') {
        return fail("bad setting name '" + key + "'");
      }
    }
    std::string rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char quote = rest[0];
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // A backslash before any other character is kept as it is, so "a\nb" keeps both the
        // backslash and the n.
        if (quote == '"' && c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) {
          value += rest[++i];
        } else if (c == quote) {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return fail("unterminated quoted value");
      std::string after = trim(rest.substr(i + 1));
      if (!after.empty() && after[0] != ';') return fail("unexpected text after the quoted value: '" + after + "'");
    } else {
      // An unquoted value ends at the first ';'. With no ';', find returns npos and substr keeps
      // the whole rest.
      size_t comment = rest.find(';');
      value = trim(rest.substr(0, comment));
      // Unquoted words for true and false, as the interpreter reads them.
      if (!strcasecmp(value.c_str(), "on") || !strcasecmp(value.c_str(), "yes") ||
          !strcasecmp(value.c_str(), "true")) {
        value = "1";
      } else if (!strcasecmp(value.c_str(), "off") || !strcasecmp(value.c_str(), "no") ||
                 !strcasecmp(value.c_str(), "false") || !strcasecmp(value.c_str(), "none") ||
                 !strcasecmp(value.c_str(), "null")) {
        value = "";
      }
    }
    // Each extension line adds a module file, so several may be listed. An empty name is refused.
    if (key == "extension") {
      if (value.empty()) return fail("extension needs a file name");
      out->extensions.push_back(value);
    } else if (key == "zend_extension") {
      return fail("zend_extension is not supported; load the module with extension=");
    } else {
      out->settings.emplace_back(key, value);
    }
  }
  return true;
}

// The path is used as the source in messages. Reading and parsing share the out-of-memory message.
bool loadIni(const std::string &path, IniFile *out, std::string *error) {
  try {
    std::string text;
    if (!readFile(path, kMaxIniBytes, &text, error, "ini file")) return false;
    return parseIni(text, path, out, error);
  } catch (const std::bad_alloc &) {
    *error = path + ": not enough memory to read the ini file";
    return false;
  }
}

// Writes one response as a JSON object with the fields request, worker, status, headers, cookies
// and body. Headers are written in full. The cookies array is derived from those headers, so every
// cookie appears in both places.
std::string responseToJson(const Response &response) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("request");
  w.Int(response.request);
  w.Key("worker");
  w.Int(response.worker);
  w.Key("status");
  w.Int(response.status);
  w.Key("headers");
  w.StartArray();
  for (const std::string &h : response.headers) w.String(h.data(), static_cast<rapidjson::SizeType>(h.size()));
  w.EndArray();
  w.Key("cookies");
  w.StartArray();
  static const char kSetCookie[] = "set-cookie:";
  for (const std::string &h : response.headers) {
    // Matches "set-cookie:" case-insensitively at the start of a header. The length check first
    // keeps shorter headers out of the comparison.
    if (h.size() < sizeof(kSetCookie) - 1 || strncasecmp(h.c_str(), kSetCookie, sizeof(kSetCookie) - 1) != 0) continue;
    std::string cookie = trim(h.substr(sizeof(kSetCookie) - 1));
    // Only the text before the first ';' counts. "Set-Cookie: id=42; path=/" gives the name "id"
    // and the value "42". A pair without '=' becomes the name, with an empty value.
    std::string pair = cookie.substr(0, cookie.find(';'));
    size_t eq = pair.find('=');
    w.StartObject();
    w.Key("name");
    std::string name = pair.substr(0, eq);
    w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.Key("value");
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    w.EndObject();
  }
  w.EndArray();
  w.Key("body");
  // The body is written with its explicit length, so bytes after a NUL are kept.
  w.String(response.body.data(), static_cast<rapidjson::SizeType>(response.body.size()));
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace standin
