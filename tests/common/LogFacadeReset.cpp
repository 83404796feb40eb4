#include "common/LogFacadeReset.h"

#include <boost/log/core.hpp>

#include "support/LogSystem.h"

void resetLogFacadeForTesting() {
  orvo_log_state::disabled.store(true, std::memory_order_relaxed);
  orvo_log_state::severityLevel.store(LOG_LEVEL_INFO, std::memory_order_relaxed);
  boost::log::core::get()->remove_all_sinks();
  boost::log::core::get()->reset_filter();
  getLogger().channel("<unset>");
}
