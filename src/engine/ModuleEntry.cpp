// The module entry the engine finds through get_module(): what the probe is
// called, which engine it was built for and where the engine calls it. The
// engine refuses a module whose API number or build id differ from its own.
// Settings are registered by module start, not through the entry.
#include "engine/ModuleLifecycle.h"
#include "engine/ScriptFunctions.h"
#include "php_engine.h"

extern "C" {

zend_module_entry orvo_php_agent_module_entry = {
    STANDARD_MODULE_HEADER,
    "orvo_php_agent",
    orvo_php_agent_functions,
    zm_startup_orvo_php_agent,
    zm_shutdown_orvo_php_agent,
    zm_activate_orvo_php_agent,
    zm_deactivate_orvo_php_agent,
    nullptr,  // no information page
    "10.6.0",
    STANDARD_MODULE_PROPERTIES};
}

ZEND_GET_MODULE(orvo_php_agent)
