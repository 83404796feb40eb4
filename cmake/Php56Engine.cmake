# A real PHP 5.6 as the engine (ORVO_ENGINE=php56): what its php-config says
# about it, checked, and orvo_php56_engine, the interface target that gives
# the probe engines/php56/php_engine.h and that PHP's headers.
#
# Sets ORVO_PHP56_PREFIX, ORVO_PHP56_BINARY (the cli), ORVO_PHP56_VERSION and
# ORVO_PHP56_EXTENSION_DIR (where `make install` would put the module, and
# where opcache.so is).

if(NOT ORVO_PHP_CONFIG)
  find_program(ORVO_PHP_CONFIG_FOUND php-config)
  if(NOT ORVO_PHP_CONFIG_FOUND)
    message(FATAL_ERROR "ORVO_ENGINE=php56 needs ORVO_PHP_CONFIG, the php-config of a PHP 5.6 build "
                        "(scripts/php56.sh builds one and prints its prefix)")
  endif()
  set(ORVO_PHP_CONFIG ${ORVO_PHP_CONFIG_FOUND} CACHE FILEPATH "" FORCE)
endif()

function(orvo_php_config option out)
  execute_process(COMMAND ${ORVO_PHP_CONFIG} ${option}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ORVO_PHP_CONFIG} ${option} failed")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

orvo_php_config(--vernum ORVO_PHP56_VERNUM)
orvo_php_config(--version ORVO_PHP56_VERSION)
orvo_php_config(--prefix ORVO_PHP56_PREFIX)
orvo_php_config(--include-dir ORVO_PHP56_INCLUDE_DIR)
orvo_php_config(--php-binary ORVO_PHP56_BINARY)
orvo_php_config(--extension-dir ORVO_PHP56_EXTENSION_DIR)

if(ORVO_PHP56_VERNUM LESS 50600 OR NOT ORVO_PHP56_VERNUM LESS 50700)
  message(FATAL_ERROR "${ORVO_PHP_CONFIG} is PHP ${ORVO_PHP56_VERSION}; the probe is built for PHP 5.6")
endif()
file(STRINGS ${ORVO_PHP56_INCLUDE_DIR}/main/php_config.h ORVO_PHP56_ZTS REGEX "^#define ZTS 1")
if(ORVO_PHP56_ZTS)
  message(FATAL_ERROR "PHP ${ORVO_PHP56_VERSION} at ${ORVO_PHP56_PREFIX} is built with thread safety (ZTS); "
                      "the probe is for the non-thread-safe build (API20131226,NTS)")
endif()
message(STATUS "Engine: PHP ${ORVO_PHP56_VERSION} at ${ORVO_PHP56_PREFIX}")

add_library(orvo_php56_engine INTERFACE)
target_include_directories(orvo_php56_engine INTERFACE ${PROJECT_SOURCE_DIR}/engines/php56)
target_include_directories(orvo_php56_engine SYSTEM INTERFACE
  ${ORVO_PHP56_INCLUDE_DIR} ${ORVO_PHP56_INCLUDE_DIR}/main ${ORVO_PHP56_INCLUDE_DIR}/TSRM
  ${ORVO_PHP56_INCLUDE_DIR}/Zend ${ORVO_PHP56_INCLUDE_DIR}/ext ${ORVO_PHP56_INCLUDE_DIR}/ext/date/lib)
