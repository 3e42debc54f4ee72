#pragma once
// A simulated broker terminal behind the trading library interface, for tests, benchmarks and
// development runs. Attach it to a user-data folder; every library client made for that folder
// talks to it. Each client delivers replies and pushes on a delivery thread of its own.
//
// Scripted mode: requests are only recorded; the test reads each one (sender, seq, fields in the
// order set) and delivers replies, pushes, errors and disconnects in exactly the order it wants,
// also from inside the sender (a reply delivered before the sender returns).
// Behavioural mode: accounts with cash and positions; orders are accepted or rejected, filled,
// cancelled and queried, with the replies and pushes a terminal sends. Request kinds are a table
// (Sender -> handler) that can be extended or overridden. As a terminal in its own process would,
// it handles requests away from the sender: each on the requesting client's delivery thread, in the
// order sent, so the sender only records and hands the request over and requests in flight are
// handled while the next ones are sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zoclient/zoclient.hpp"

namespace zoclient::sim {

struct SentRequest {
    Sender sender;
    std::string_view sender_name;  // "orderStockWithSeq", from the library's table of names
    Seq seq = 0;
    Request request{""};
    std::int64_t session = 0;
};

class SimTerminal;
// Installs the behavioural mode's further request kinds (sim_requests.cpp).
struct RequestKinds {
    static void install(SimTerminal& terminal);
    struct Handlers;  // one per request kind (sim_requests.hpp)
};

// The delivery side of one library client: its slots and its delivery thread. Shared between the
// client and the terminal, so a delivery queued by the terminal never outlives what it needs.
class ClientLink : public std::enable_shared_from_this<ClientLink> {
  public:
    explicit ClientLink(std::int64_t session);
    ~ClientLink();
    std::int64_t session() const { return _session; }
    void bind(Slot slot, Handler handler);
    // Queued on the delivery thread; dropped once the link is stopped.
    void deliver_reply(Slot slot, Seq seq, Value reply);
    void deliver_record(Slot slot, Value record);
    void deliver_event(Slot slot);
    // Queues a request for `terminal` to handle on the delivery thread, in the order sent; it is freed
    // there once handled.
    void queue_request(SentRequest sent, const std::shared_ptr<SimTerminal>& terminal);
    // Waits at most `max` until fewer than `limit` queued requests wait for the terminal (false when
    // there is no room by then, or the link is stopped). A server reading requests off a socket waits
    // here, so a client that sends without pause is held back instead of queueing without bound.
    bool wait_for_room(std::size_t limit, std::chrono::milliseconds max);
    // Waits until every delivery queued so far has run (false when stopped).
    bool flush();
    // Ends deliveries: queued ones are skipped; joins the delivery thread.
    void stop();
    bool on_delivery_thread() const;

  private:
    struct State;
    std::shared_ptr<State> _state;
    std::int64_t _session;
    // Handles what queue_request queued so far (on the delivery thread).
    static void handle_queued(const std::shared_ptr<State>& st);
    struct Delivery;  // a reply, record or event for one slot
    static void queue_delivery(const std::shared_ptr<State>& st, Delivery d);
    // Runs the deliveries queued so far, in order (on the delivery thread).
    static void run_deliveries(const std::shared_ptr<State>& st, bool from_task);
    static void run_delivery(State& st, Delivery& d);
};

// What a request handler of the behavioural mode may do for the request at hand. Runs with the
// terminal's state locked; deliveries keep their order per client.
class RequestContext {
  public:
    RequestContext(SimTerminal& terminal, ClientLink& client, const SentRequest& request)
        : _terminal(terminal), _client(client), _request(request) {}
    SimTerminal& terminal() { return _terminal; }
    const SentRequest& request() const { return _request; }
    Value field(const std::string& name) const { return _request.request.get(name); }
    // A reply with the request's seq to the requesting client.
    void reply(Slot slot, Value reply);
    // A record push to every client subscribed to `account_id` (and none other).
    void push(Slot slot, const std::string& account_id, Value record);

  private:
    friend class SimTerminal;
    SimTerminal& _terminal;
    ClientLink& _client;
    const SentRequest& _request;
};

enum class Mode { Scripted, Behavioural };
enum class FillMode { Full, Partial, None };

class SimTerminal : public std::enable_shared_from_this<SimTerminal> {
  public:
    using RequestHandler = std::function<void(RequestContext&)>;
    using SendHook = std::function<void(const SentRequest&)>;

    static std::shared_ptr<SimTerminal> create(Mode mode);
    ~SimTerminal();

    // Clients made for this folder (UTF-8 path) talk to this terminal until detach().
    void attach(const std::string& user_data_path);
    void detach();
    Mode mode() const { return _mode; }

    // Codes the library's connect returns (default 0) and, when set, the subscribe reply code.
    void set_connect_code(int code);
    void set_subscribe_code(std::optional<int> code);
    // Whether requests() keeps every request sent: on in scripted mode, where the script takes them;
    // off in behavioural mode unless asked for, since a terminal that runs all day would keep them all.
    void set_recording(bool on);

    // --- scripted mode -------------------------------------------------------------------------
    // The next request not yet taken, waiting at most `wait` for it.
    std::optional<SentRequest> next_request(std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::vector<SentRequest> requests() const;
    // Runs inside the sender, on the sending thread, before the sender returns.
    void set_send_hook(SendHook hook);
    // Deliveries to the latest started client, queued in call order on its delivery thread.
    void reply(Slot slot, Seq seq, Value reply);
    void push(Slot slot, Value record);
    void event(Slot slot);
    void disconnect();  // the Disconnected event to every started client
    // The same, returning only after the handler has run (never call from a delivery thread).
    void reply_now(Slot slot, Seq seq, Value reply);
    void push_now(Slot slot, Value record);
    // Waits until every request sent so far has been handled and every delivery queued so far has run.
    void flush();
    bool has_client() const;

    // --- behavioural mode ----------------------------------------------------------------------
    void add_account(const std::string& account_id, int account_type, double cash);
    void set_position(const std::string& account_id, const std::string& stock_code, std::int64_t volume,
                      std::int64_t can_use_volume, double cost_price);
    void set_last_price(const std::string& stock_code, double price);
    void set_fill_mode(FillMode mode, double partial_ratio = 0.5);
    // Order and cancel errors are sent before their reply.
    void set_error_before_reply(bool on);
    // Every later order is rejected with this reason (none: normal checks).
    void set_reject_reason(std::optional<std::string> reason);
    // Fills `volume` more of an open order (trade, order, position and asset pushes).
    bool fill(std::int64_t order_id, std::int64_t volume);
    void push_account_status(const std::string& account_id, int status);
    // Library records of the account (null / empty when unknown).
    Value asset_record(const std::string& account_id) const;
    Value order_records(const std::string& account_id) const;
    Value position_records(const std::string& account_id) const;
    // Replaces (or adds) the handler of a request kind.
    void set_request_handler(Sender sender, RequestHandler handler);

    // --- used by the clients -------------------------------------------------------------------
    int connect_code() const;
    void on_started(const std::shared_ptr<ClientLink>& client);
    void on_stopped(const std::shared_ptr<ClientLink>& client);
    void on_request(const std::shared_ptr<ClientLink>& client, Sender sender, Seq seq,
                    const Request& request);

    // Behavioural state; guarded by the terminal's mutex.
    struct Position {
        std::int64_t volume = 0, can_use = 0, frozen = 0;
        double cost_price = 0;
    };
    struct Order {
        std::int64_t id = 0;
        std::string sysid, account_id, stock_code, strategy_name, remark, time, status_msg;
        int order_type = 0, price_type = 0, status = 0;
        std::int64_t volume = 0, traded = 0;
        double price = 0, traded_amount = 0;
    };
    // The day's orders in id order. Ids are handed out one by one and every order is kept, so an id gives
    // its place. Stored in blocks: an append neither allocates for each order nor moves those kept. A
    // block's orders are made as they come: making all of them with the block would touch its every
    // page at once, a pause of the order that opens the block (and of every order behind it). The first
    // block is small; the later ones are 2 MiB, offered to the kernel as one huge page each, so a busy
    // day's new memory costs one page fault per few thousand orders instead of one per fifteen.
    class OrderList {
      public:
        OrderList() = default;
        OrderList(const OrderList&) = delete;
        OrderList& operator=(const OrderList&) = delete;
        ~OrderList();
        // A new order with the next id (one past the last one's, or `first_id`), in place.
        Order& append_next(std::int64_t first_id);
        Order* find(std::int64_t id);
        Order& operator[](std::size_t i) { return _blocks[block_of(i)][slot_of(i)]; }
        const Order& operator[](std::size_t i) const { return _blocks[block_of(i)][slot_of(i)]; }
        template <class List, class Item>
        struct Iter {
            List* list;
            std::size_t i;
            Item& operator*() const { return (*list)[i]; }
            Iter& operator++() { return ++i, *this; }
            bool operator==(const Iter& o) const { return i == o.i; }
        };
        Iter<OrderList, Order> begin() { return {this, 0}; }
        Iter<OrderList, Order> end() { return {this, _size}; }
        Iter<const OrderList, const Order> begin() const { return {this, 0}; }
        Iter<const OrderList, const Order> end() const { return {this, _size}; }

      private:
        static constexpr std::size_t kFirst = 256;
        static constexpr std::size_t kHugeBytes = std::size_t{2} << 20;
        static constexpr std::size_t kLater = kHugeBytes / sizeof(Order);
        static std::size_t block_of(std::size_t i) { return i < kFirst ? 0 : 1 + (i - kFirst) / kLater; }
        static std::size_t slot_of(std::size_t i) { return i < kFirst ? i : (i - kFirst) % kLater; }
        // Each block is raw room; its orders are made one by one as they come.
        std::vector<Order*> _blocks;
        std::size_t _size = 0;
    };
    struct Account {
        std::string id;
        int type = 2;
        double cash = 0, frozen_cash = 0;
        std::map<std::string, Position> positions;
        std::map<std::string, std::int64_t> buying;  // volume of the open buys, by code
    };

  private:
    friend class RequestContext;
    friend struct RequestKinds;
    friend class ClientLink;
    explicit SimTerminal(Mode mode);
    void install_behaviour();
    // Runs the handler of the request's kind under the terminal's lock.
    void handle_request(ClientLink& client, const SentRequest& sent);
    std::shared_ptr<ClientLink> latest_client() const;
    void push_locked(Slot slot, const std::string& account_id, Value record);
    // Whether any started client has subscribed the account (records are built only then).
    bool subscribed_locked(const std::string& account_id) const;
    Value asset_record_locked(const Account& account) const;
    Value order_record_locked(const Order& order) const;
    // A deal of `order`, pushed or queried; each adds a last field of its own.
    Value trade_record_locked(const Order& order, const std::string& trade_id, const std::string& time,
                              double price, std::int64_t volume, double amount) const;
    Value position_record_locked(const Account& account, const std::string& code, const Position& p) const;
    double last_price_locked(const std::string& code, double fallback) const;
    void fill_locked(Order& order, std::int64_t volume);
    // Whether the order's volume, added to what the account holds and buys of its code, fits 64 bits.
    bool volume_fits_locked(const Account& account, const Order& order) const;
    // An open buy of `volume` ended (filled or cancelled).
    static void bought_locked(Account& account, const std::string& code, std::int64_t volume);
    // Behavioural request kinds.
    void handle_subscribe(RequestContext& ctx, bool subscribe);
    void handle_order(RequestContext& ctx);
    void handle_cancel(RequestContext& ctx);
    void handle_query_asset(RequestContext& ctx);
    void handle_query_orders(RequestContext& ctx);
    void handle_query_positions(RequestContext& ctx);

    const Mode _mode;
    mutable std::mutex _mutex;
    // The record of sent requests and the send hook: a lock of their own, so a sender never waits
    // for the request being handled.
    mutable std::mutex _sent_mutex;
    std::condition_variable _request_cv;
    std::string _attached_key;
    int _connect_code = 0;
    std::optional<int> _subscribe_code;
    bool _recording;
    std::vector<SentRequest> _sent;
    std::size_t _taken = 0;
    SendHook _send_hook;
    std::vector<std::shared_ptr<ClientLink>> _clients;  // started, in start order
    std::map<ClientLink*, std::set<std::string>> _subscriptions;
    std::map<Sender, RequestHandler> _handlers;
    std::map<std::string, Account> _accounts;
    OrderList _orders;
    std::map<std::string, double> _last_prices;
    static constexpr std::int64_t kFirstOrderId = 1001;
    std::int64_t _next_trade_id = 1;
    FillMode _fill_mode = FillMode::Full;
    double _partial_ratio = 0.5;
    bool _error_before_reply = false;
    std::optional<std::string> _reject_reason;
};

// The library client of the simulated terminal (made by make_client); without a terminal its
// connect gives -1 and its requests go nowhere.
class SimClientCore : public BrovikAsyncClient {
  public:
    SimClientCore(std::shared_ptr<SimTerminal> terminal, std::int64_t session);
    ~SimClientCore() override;

    void init() override {}
    void start() override;
    void stop() override;
    int connect() override;
    void setTimeout(double timeout) override { _timeout = timeout; }
    Seq nextSeq() override { return ++_seq; }
    void send(Sender sender, Seq seq, const Request& request) override;
    void bind(Slot slot, Handler handler) override;

    double timeout() const { return _timeout; }
    const std::shared_ptr<ClientLink>& link() const { return _link; }

  private:
    std::shared_ptr<SimTerminal> _terminal;
    std::shared_ptr<ClientLink> _link;
    std::atomic<Seq> _seq{0};
    std::atomic<double> _timeout{0};
    std::atomic<bool> _started{false};
};

// The terminal attached to a folder (GB18030 bytes of its path), or null.
std::shared_ptr<SimTerminal> find_terminal(const std::string& path_gb18030);

}  // namespace zoclient::sim
