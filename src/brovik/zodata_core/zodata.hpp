// The market-data module's core: the one shared data-service client of the process with its lazy
// reconnection, the connection banner, the data folder, the array factory, the BSON command helper
// and the blocking run.
#pragma once
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/timetag.hpp"
#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zodata {

using datacenter::RPCClient;
using norvane::Value;
using ClientPtr = std::shared_ptr<RPCClient>;

inline constexpr const char* kNoServiceError = "无法连接brovik服务，请检查Plexo-投研版或Plexo-极简版是否开启";
inline constexpr const char* kRemoteNeedsPortError = "远程地址不支持仅输入IP";
inline constexpr const char* kConnectionLostError = "行情服务连接断开";

// The import step of the module: the library's initialisation (zodatacenter::import_module), then the
// array factory registered with the library. Throws with the library's failure text.
void import_module();

// The shared client, connected; `port` is null, an integer or a pair [first, last]. Throws
// std::runtime_error (kRemoteNeedsPortError, kNoServiceError).
ClientPtr connect(const std::string& ip = "", const Value& port = nullptr, bool remember_if_success = true);
// Drops the shared client, then connect.
ClientPtr reconnect(const std::string& ip = "", const Value& port = nullptr, bool remember_if_success = true);
void disconnect();
// The shared client; reconnected with the remembered address when it is missing or lost.
ClientPtr get_client();

// The connection banner (nothing when enable_hello is off).
void hello();
void hello(std::ostream& out);
bool enable_hello();
void set_enable_hello(bool enable);

// The data folder: the override when set, else the connected service's (connects first).
std::string get_data_dir();
std::optional<std::string> data_dir();
// The connected service's own data folder (connects first), whatever the override: the folder the
// service names its files in.
std::string server_data_dir();
void set_data_dir(std::optional<std::string> dir);

int debug_mode();
void set_debug_mode(int mode);
// The service's download version read at connect; null before.
Value download_version();

// The library's array factory: a view of the library's block (no copy) that keeps the block alive.
struct Array {
    std::vector<std::int64_t> shape;
    Value dtype;
    std::size_t item_size = 0;
    datacenter::MemoryCapsule capsule;
    const std::uint8_t* data() const { return capsule.data; }
    std::size_t size() const;  // elements
};
// Throws std::invalid_argument when the shape needs more bytes than the block holds.
datacenter::NdArray create_array(const std::vector<std::int64_t>& shape, const Value& dtype,
                                 datacenter::MemoryCapsule capsule, std::size_t item_size);

// One named command: `param` as one BSON document through `interface` (the client's commonControl or
// custom_data_control), the reply decoded.
using BsonInterface = std::function<datacenter::Bson(const std::string&, const datacenter::Bson&)>;
Value _BSON_call_common(const BsonInterface& interface, const std::string& func, const Value& param);
BsonInterface common_control(const ClientPtr& client);
BsonInterface custom_data_control(const ClientPtr& client);

// Blocks while the connection lasts; throws std::runtime_error(kConnectionLostError) once it is lost.
void run();

namespace testkit {
// Replaces the fixed fallback port (58610) of connect's scan list.
void set_fallback_port(int port);
void set_run_interval(std::chrono::milliseconds interval);
// Drops the client (shut down) and every remembered value; the library's state is not touched.
void reset();
}  // namespace testkit

}  // namespace brovik::zodata
