/*
 * Keeps one process-wide client guid behind a mutex; reads return a copy, so no caller holds the
 * guarded string itself.
 */
#include "brovik/zodata_core/zodata_config.hpp"

#include <mutex>

namespace brovik::zodata_config {
namespace {
std::mutex g_mutex;
std::string g_client_guid;
}  // namespace

std::string client_guid() {
    std::lock_guard lock(g_mutex);
    return g_client_guid;
}

void set_client_guid(std::string guid) {
    std::lock_guard lock(g_mutex);
    g_client_guid = std::move(guid);
}

}  // namespace brovik::zodata_config
