// The simulated terminal as a backend of make_client: a folder with a terminal attached in this
// process gets that terminal's client. Registered when this library is loaded.
#include "platform/zoclient_sim/sim_terminal.hpp"

namespace zoclient::sim {

namespace {

[[maybe_unused]] const bool kRegistered = [] {
    register_backend("sim",
                     [](const std::string& path_gb18030, const std::string& /*client_name*/,
                        std::int64_t session) -> std::unique_ptr<BrovikAsyncClient> {
                         auto terminal = find_terminal(path_gb18030);
                         if (!terminal) return nullptr;
                         return std::make_unique<SimClientCore>(std::move(terminal), session);
                     });
    return true;
}();

}  // namespace

}  // namespace zoclient::sim
