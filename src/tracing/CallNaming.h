// How a traced call is named: "Cart::add" for a method, "add" for a
// function, "include::html/config.php" (or include_once, require,
// require_once, run_init) for a file entered by an include instruction and
// "eval" for eval'd code.
//
// The text rules (composition, base file name, include kinds) need nothing
// of the engine; hp_get_function_name reads the frame through the tracing
// engine-access functions and applies them.
#ifndef ORVO_TRACING_CALL_NAMING_H
#define ORVO_TRACING_CALL_NAMING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _zend_execute_data;

// The last two components of a path: the text after the second '/' met
// from the end ("/var/www/html/index.php" gives "html/index.php"); a path
// with fewer than two '/' whole; the empty text for none. Points into
// `path` (or at a constant).
const char *hp_get_base_filename(const char *path);

// What an include-or-eval instruction enters, by its extended value:
// "eval", "include", "include_once", "require" or "require_once"; none for
// any other value.
const char *orvoPhpAgentIncludeKindName(unsigned long extendedValue);

// Writes "className::functionName" (or functionName alone when className is
// none) into buf, cut to fit and always terminated when cap > 0. Returns
// the length of the whole name, as snprintf does: the name fits when the
// result is below cap.
size_t orvoPhpAgentFormatCallName(char *buf, size_t cap, const char *className,
                                  const char *functionName);

// The same as a new heap text, or none when memory is short.
char *orvoPhpAgentCallName(const char *className, const char *functionName);

// "eval" for eval'd code; otherwise kind, "::" and the base file name of
// file (none counts as the empty path). A new heap text, or none.
char *orvoPhpAgentIncludeName(const char *kind, const char *file);

// The name of the code a frame records as its current function: for the
// frame handed to the user-code hook this is the caller's frame, for an
// internal call the engine's current frame. A new heap text the caller
// releases with free(), or none (no frame, or no include-or-eval
// instruction found for nameless code).
char *hp_get_function_name(struct _zend_execute_data *frame);

#ifdef __cplusplus
}
#endif

#endif
