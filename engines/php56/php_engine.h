// The engine interface of a real PHP 5.6 (engine API 20131226, built
// without thread safety): the engine's own headers, as the probe includes
// them in place of the stand-in's.
//
// Its headers are C: they are included with C linkage, and two habits of
// theirs that C++ does not share are taken care of here (the `register`
// storage class, gone from C++17; and short macro names such as `lookup`
// that collide with ordinary C++ names).
#ifndef ORVO_ENGINES_PHP56_PHP_ENGINE_H
#define ORVO_ENGINES_PHP56_PHP_ENGINE_H

#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#define register
extern "C" {
#endif

#include "php.h"
#include "php_ini.h"
#include "php_main.h"
#include "SAPI.h"
#include "zend_API.h"
#include "zend_exceptions.h"
#include "zend_execute.h"
#include "zend_extensions.h"
#include "zend_hash.h"
#include "zend_ini.h"
#include "zend_interfaces.h"
#include "ext/standard/head.h"
#include "ext/standard/info.h"
#include "ext/standard/url.h"

#ifdef __cplusplus
}
#undef register
#pragma GCC diagnostic pop
#endif

#if ZEND_MODULE_API_NO != 20131226 || defined(ZTS)
#error "the probe is built for PHP 5.6 without thread safety (API20131226,NTS)"
#endif

// main/php_compat.h maps the names of the bundled regular-expression
// library onto prefixed ones; the probe uses none of them, and the short
// ones would rename the probe's own identifiers.
#undef lookup
#undef compile
#undef regcomp
#undef regexec
#undef regerror
#undef regfree

#endif
