// The simulated terminal's behavioural mode: accounts, subscriptions, orders, fills, cancels and
// queries. Every handler here runs with the terminal's mutex held.
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/zoclient_sim/sim_fields.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

namespace zoclient::sim {

namespace {

// Returns the time as six digits, for example 093005. The text is kept per thread and rebuilt when
// the second changes, so callers need no lock for it and get their own copy.
std::string now_hhmmss() {
    // The local time is worked out once a second, not for every order (it reads the time zone).
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t t = std::time(nullptr);
    if (t != last) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H%M%S", &tm);
        text = buf;
        last = t;
    }
    return text;
}

}  // namespace

// Fills the handler table that maps a request kind to its code. The lambdas hold a pointer to this
// terminal, so the table must not outlive it or be moved to another one.
void SimTerminal::install_behaviour() {
    _handlers[Sender::subscribe] = [this](RequestContext& c) { handle_subscribe(c, true); };
    _handlers[Sender::unsubscribe] = [this](RequestContext& c) { handle_subscribe(c, false); };
    _handlers[Sender::orderStock] = [this](RequestContext& c) { handle_order(c); };
    _handlers[Sender::cancelOrderStock] = [this](RequestContext& c) { handle_cancel(c); };
    _handlers[Sender::queryStockAsset] = [this](RequestContext& c) { handle_query_asset(c); };
    _handlers[Sender::queryStockOrders] = [this](RequestContext& c) { handle_query_orders(c); };
    _handlers[Sender::queryStockPositions] = [this](RequestContext& c) { handle_query_positions(c); };
    RequestKinds::install(*this);
}

// An id that already exists gets the new type and cash, while its positions, frozen cash and open
// buys stay as they were.
void SimTerminal::add_account(const std::string& account_id, int account_type, double cash) {
    std::lock_guard lock(_mutex);
    Account& a = _accounts[account_id];
    a.id = account_id;
    a.type = account_type;
    a.cash = cash;
}

// The account must have been added first, otherwise this throws. The position is replaced as a
// whole, not merged with the old one.
void SimTerminal::set_position(const std::string& account_id, const std::string& stock_code,
                               std::int64_t volume, std::int64_t can_use_volume, double cost_price) {
    std::lock_guard lock(_mutex);
    auto it = _accounts.find(account_id);
    if (it == _accounts.end()) throw std::invalid_argument("unknown account " + account_id);
    it->second.positions[stock_code] = Position{volume, can_use_volume, 0, cost_price};
}

void SimTerminal::set_last_price(const std::string& stock_code, double price) {
    std::lock_guard lock(_mutex);
    _last_prices[stock_code] = price;
}

// Takes effect for orders accepted from now on, because handle_order reads both values at
// acceptance. Orders already open are not filled by a change of mode.
void SimTerminal::set_fill_mode(FillMode mode, double partial_ratio) {
    std::lock_guard lock(_mutex);
    _fill_mode = mode;
    _partial_ratio = partial_ratio;
}

// Chooses whether a refused order or cancel sends its error record ahead of the reply or after it,
// so a client can be tried against both sequences.
void SimTerminal::set_error_before_reply(bool on) {
    std::lock_guard lock(_mutex);
    _error_before_reply = on;
}

// With a reason set, handle_order refuses orders with it before looking at the account or the
// fields. Passing nullopt brings the normal checks back.
void SimTerminal::set_reject_reason(std::optional<std::string> reason) {
    std::lock_guard lock(_mutex);
    _reject_reason = std::move(reason);
}

// Sends a record to the clients subscribed to the account, in the order of the client list. The
// caller holds the mutex. With no subscriber the record is dropped, not queued.
void SimTerminal::push_locked(Slot slot, const std::string& account_id, Value record) {
    // A copy for every subscribed client but the last, which gets the record itself.
    ClientLink* last = nullptr;
    // Delivery runs one match behind: with subscribers A, B and C, finding B sends a copy to A,
    // finding C sends a copy to B, and C gets the moved record after the loop.
    for (auto& c : _clients) {
        auto it = _subscriptions.find(c.get());
        if (it == _subscriptions.end() || !it->second.contains(account_id)) continue;
        if (last) last->deliver_record(slot, record);
        last = c.get();
    }
    if (last) last->deliver_record(slot, std::move(record));
}

// Uses the same test as push_locked, so callers can skip building records that no client would
// receive.
bool SimTerminal::subscribed_locked(const std::string& account_id) const {
    for (const auto& c : _clients) {
        auto it = _subscriptions.find(c.get());
        if (it != _subscriptions.end() && it->second.contains(account_id)) return true;
    }
    return false;
}

// The status is passed on to subscribers and not stored in the account. An unknown account is
// reported with type 2.
void SimTerminal::push_account_status(const std::string& account_id, int status) {
    std::lock_guard lock(_mutex);
    int type = 2;
    if (auto it = _accounts.find(account_id); it != _accounts.end()) type = it->second.type;
    push_locked(Slot::UpdateAccountStatus, account_id,
                Value{{"m_strAccountID", account_id}, {"m_nAccountType", type}, {"m_nStatus", status}});
}

// Subscriptions are kept per client as account ids, and push_locked reads them. The change is made
// before the reply is sent, so a client that sees code 0 is already subscribed.
void SimTerminal::handle_subscribe(RequestContext& ctx, bool subscribe) {
    std::string id =
        ctx.field("m_strAccountID").is_string() ? ctx.field("m_strAccountID").get<std::string>() : "";
    int code = _accounts.contains(id) ? 0 : -1;
    // A forced code replaces the result in both directions: 0 subscribes even an unknown account,
    // and another value refuses a known one and leaves the subscriptions unchanged.
    if (_subscribe_code) code = *_subscribe_code;
    if (code == 0) {
        ClientLink* key = &ctx._client;
        if (subscribe)
            _subscriptions[key].insert(id);
        else
            _subscriptions[key].erase(id);
    }
    ctx.reply(subscribe ? Slot::SubscribeResp : Slot::UnsubscribeResp, code);
}

namespace {
// A library record from its fields, each named once: made to size, without the temporary pair per
// field and the search of the keys made so far that a JSON initializer list costs.
// The values are moved out of the list.
template <std::size_t N>
Value record_of(std::pair<const char*, Value> (&&fields)[N]) {
    // It must be an object from the start, because the next step takes a reference to the object
    // storage inside it.
    Value record = Value::object();
    auto& members = record.get_ref<Value::object_t&>();
    members.reserve(N);
    for (auto& [key, value] : fields) members.emplace_back(key, std::move(value));
    return record;
}

// Six digits, a point and the market SH, SZ or BJ; a final line end is let through, as the pattern
// ^\d{6}\.(SH|SZ|BJ)$ lets it. By hand: this runs for every order.
bool valid_stock_code(std::string_view code) {
    if (code.size() == 10 && code.back() == '\n') code.remove_suffix(1);
    // The length is settled before the indexing below: with exactly nine characters, index 6 and
    // the two market letters from index 7 are in range.
    if (code.size() != 9 || code[6] != '.') return false;
    for (std::size_t i = 0; i < 6; ++i)
        if (code[i] < '0' || code[i] > '9') return false;
    const std::string_view market = code.substr(7);
    return market == "SH" || market == "SZ" || market == "BJ";
}
}  // namespace

namespace {
// Joins the general reason with the text of the number check, as "reason: text". Without such a
// text the reason stands alone.
std::string with_refusal(const char* reason, const std::string& refusal) {
    return refusal.empty() ? reason : std::string(reason) + ": " + refusal;
}
}  // namespace

// Must run before the order is added to a.buying, otherwise its own volume would count twice. A
// sell passes at once, since it does not add to the position.
bool SimTerminal::volume_fits_locked(const Account& a, const Order& o) const {
    // A buy is accepted only when the position can hold it with every open buy of the code filled.
    if (o.order_type != 23) return true;
    // The sum is built up in total, and a step that overflows 64 bits refuses the order. With 300
    // held, 200 in open buys and a new buy of 100, total goes 100, 400, 600 and the order fits.
    std::int64_t total = o.volume;
    if (auto p = a.positions.find(o.stock_code);
        p != a.positions.end() && __builtin_add_overflow(total, p->second.volume, &total))
        return false;
    if (auto b = a.buying.find(o.stock_code);
        b != a.buying.end() && __builtin_add_overflow(total, b->second, &total))
        return false;
    return true;
}

// Takes volume that is no longer open out of the account's buys, after a fill or a cancel. A buy
// of 1000 filled by 400 leaves 600; cancelling the rest brings it to 0 and the entry is erased.
void SimTerminal::bought_locked(Account& a, const std::string& code, std::int64_t volume) {
    auto it = a.buying.find(code);
    if (it == a.buying.end()) return;
    it->second -= volume;
    if (it->second <= 0) a.buying.erase(it);
}

// Reads the fields, stores the order, then runs the checks. A refused order gets status 57 and
// moves no money or shares. An accepted one reserves cash or shares, gets status 50, is answered
// and pushed, and may then be filled at once by fill_locked.
void SimTerminal::handle_order(RequestContext& ctx) {
    // Read in place, in one pass over the fields: this runs for every order.
    const Request& request = ctx.request().request;
    // Stands for a field the request does not carry, so the readers below have a value to look at.
    // It is static because the fields keep a pointer to it.
    static const Value kNone;
    const Request::Field none{{}, {}, &kNone};
    Request::Field account = none, code = none, type = none, volume = none, price_type = none, price = none,
                   strategy = none, remark = none;
    using namespace std::string_view_literals;
    for (std::size_t i = 0, n = request.field_count(); i < n; ++i) {
        const Request::Field f = request.field_at(i);
        // A view compares lengths first: most names are told apart without comparing their text.
        const std::string_view key = f.name;
        Request::Field* slot = key == "m_strAccountID"sv      ? &account
                               : key == "m_strStockCode"sv    ? &code
                               : key == "m_nOrderType"sv      ? &type
                               : key == "m_nOrderVolume"sv    ? &volume
                               : key == "m_nPriceType"sv      ? &price_type
                               : key == "m_dPrice"sv          ? &price
                               : key == "m_strStrategyName"sv ? &strategy
                               : key == "m_strOrderRemark"sv  ? &remark
                                                              : nullptr;
        // Names outside the list are ignored, and when a name is repeated the last one counts.
        if (slot) *slot = f;
    }
    // Kept from the start, built in place: every order is kept, accepted or not.
    Order& o = _orders.append_next(kFirstOrderId);
    // Derived from the id, so it is as unique as the id: order 5 gets 900005. handle_cancel can
    // look an order up by this text.
    o.sysid = std::to_string(900000 + o.id);
    o.account_id = text_of(account);
    o.stock_code = text_of(code);
    // A number its field cannot hold rejects the order with the reason of that field's check.
    std::string refused_type, refused_volume, refused_price;
    // A refused number is remembered instead of answered on the spot, because the account and
    // stock code checks come first in the chain below. The order field then keeps its initial
    // value. Other exceptions pass through.
    auto checked = [](std::string& refusal, auto read) {
        try {
            read();
        } catch (const norvane::NumberRefused& e) {
            refusal = e.what();
        }
    };
    checked(refused_type, [&] { o.order_type = int_of<int>(type); });
    checked(refused_volume, [&] { o.volume = int_of(volume); });
    // Price type and price share one refusal text, so either leads to the price error. If both are
    // refused, the text of the price is the one kept.
    checked(refused_price, [&] { o.price_type = int_of<int>(price_type); });
    checked(refused_price, [&] { o.price = number_of(price); });
    o.strategy_name = text_of(strategy);
    o.remark = text_of(remark);
    o.time = now_hhmmss();

    auto acc = _accounts.find(o.account_id);
    std::string reason;
    int error_id = 0;
    double amount = o.price * static_cast<double>(o.volume);
    // The first failing check decides the reason and the error id. The order matters: acc may be
    // dereferenced after the unknown account branch, and volume_fits_locked relies on the order
    // type having been checked.
    if (_reject_reason) {
        reason = *_reject_reason, error_id = -1;
    } else if (acc == _accounts.end()) {
        reason = "资金账号不存在", error_id = -2;
    } else if (!valid_stock_code(o.stock_code)) {
        reason = "证券代码错误", error_id = -3;
    } else if (!refused_type.empty() || (o.order_type != 23 && o.order_type != 24)) {
        reason = with_refusal("委托类型错误", refused_type), error_id = -4;
    } else if (!refused_volume.empty() || o.volume <= 0 || !volume_fits_locked(acc->second, o)) {
        reason = with_refusal("委托数量错误", refused_volume), error_id = -5;
    } else if (!refused_price.empty() || o.price <= 0 || !std::isfinite(amount) ||
               (o.order_type == 24 && !std::isfinite(acc->second.cash + amount))) {
        // A NaN price is caught as well: the comparison with 0 is false for it, but the amount
        // becomes NaN and is not finite. For a sell, the cash after the proceeds must also stay
        // finite.
        reason = with_refusal("委托价格错误", refused_price), error_id = -6;
    } else if (o.order_type == 23 && acc->second.cash + 1e-9 < amount) {
        // The 1e-9 absorbs rounding when an order uses up the cash. Three shares at 0.1 come to
        // 0.30000000000000004 and would otherwise be refused with 0.3 in the account.
        reason = "可用资金不足", error_id = -7;
    } else if (o.order_type == 24 && (!acc->second.positions.contains(o.stock_code) ||
                                      acc->second.positions[o.stock_code].can_use < o.volume)) {
        // Sells are measured against the usable shares, not the whole volume, so shares reserved
        // by an open sell cannot be sold twice. The contains test comes first because operator[]
        // would create an empty position.
        reason = "可用股份不足", error_id = -8;
    }

    // Built once for both outcomes. Its message stays empty even for a refused order: the reason
    // travels in the separate error record.
    Value response = record_of({{"m_strAccountID", o.account_id},
                                {"m_nOrderID", o.id},
                                {"m_strStrategyName", o.strategy_name},
                                {"m_strOrderRemark", o.remark},
                                {"m_strErrorMsg", ""}});
    if (!reason.empty()) {
        o.status = 57;
        o.status_msg = reason;
        // The seq of the request lets the client match this record to its call. Type 2 is used
        // when there is no account to take the type from.
        Value error{{"account_type", acc == _accounts.end() ? 2 : acc->second.type},
                    {"account_id", o.account_id},
                    {"order_id", o.id},
                    {"error_id", error_id},
                    {"error_msg", reason},
                    {"strategy_name", o.strategy_name},
                    {"order_remark", o.remark},
                    {"seq", ctx.request().seq}};
        // An error for an unknown account still reaches the requesting client.
        auto send_error = [&] {
            // For a known account the error goes to its subscribers, so a requesting client that
            // has not subscribed gets the reply without this record.
            if (acc == _accounts.end())
                ctx._client.deliver_record(Slot::OrderError, error);
            else
                push_locked(Slot::OrderError, o.account_id, error);
        };
        if (_error_before_reply) send_error();
        ctx.reply(Slot::OrderStockResp, std::move(response));
        if (!_error_before_reply) send_error();
        if (subscribed_locked(o.account_id))
            push_locked(Slot::StockOrder, o.account_id, order_record_locked(o));
        return;
    }

    Account& a = acc->second;
    // Moves the order's share from free to reserved. With 10000 in cash, a buy of 100 at 12.5
    // leaves 8750 free and 1250 frozen. A sell moves shares from can_use to frozen, and the
    // position's volume stays the same until the fill.
    if (o.order_type == 23) {
        a.cash -= amount;
        a.frozen_cash += amount;
        a.buying[o.stock_code] += o.volume;
    } else {
        auto& p = a.positions[o.stock_code];
        p.can_use -= o.volume;
        p.frozen += o.volume;
    }
    // Must be set before filling, because fill_locked ignores an order whose status is not 50 or
    // 55.
    o.status = 50;
    // The reply goes out ahead of the order and trade records, so the client is given the order id
    // before events about it.
    ctx.reply(Slot::OrderStockResp, std::move(response));
    if (subscribed_locked(o.account_id)) push_locked(Slot::StockOrder, o.account_id, order_record_locked(o));
    if (_fill_mode == FillMode::Full) {
        fill_locked(o, o.volume);
    } else if (_fill_mode == FillMode::Partial) {
        // Rounded down to whole shares: 150 at a ratio of 0.5 fills 75, while 1 share gives 0 and
        // stays open. A part equal to the full volume, as with ratio 1, fills nothing either. A
        // number that does not fit counts as 0.
        auto part =
            norvane::checked_integer<std::int64_t>(std::floor(static_cast<double>(o.volume) * _partial_ratio))
                .value_or(0);
        if (part > 0 && part < o.volume) fill_locked(o, part);
    }
}

// Shared by handle_order and fill. The volume is cut to what is still open, and trades happen at
// the order's own price, so a buy spends what was frozen for it. The books are updated first and
// subscribers told afterwards.
void SimTerminal::fill_locked(Order& o, std::int64_t volume) {
    volume = std::min(volume, o.volume - o.traded);
    if (volume <= 0 || (o.status != 50 && o.status != 55)) return;
    Account& a = _accounts[o.account_id];
    double price = o.price;
    double amount = price * static_cast<double>(volume);
    // The first buy of a code creates its position here. For a sell it already exists, as
    // handle_order required it.
    auto& p = a.positions[o.stock_code];
    if (o.order_type == 23) {
        a.frozen_cash -= amount;
        bought_locked(a, o.stock_code, volume);
        // Averages the cost by volume, so it must be worked out before the volume grows: 100 held
        // at 10 plus 100 bought at 12 gives 2200 / 200 = 11. The bought shares are not added to
        // can_use, which limits sells.
        double cost = p.cost_price * static_cast<double>(p.volume) + amount;
        p.volume += volume;
        p.cost_price = p.volume > 0 ? cost / static_cast<double>(p.volume) : 0.0;
    } else {
        // can_use is not touched, as it was already lowered when the order was accepted.
        p.frozen -= volume;
        p.volume -= volume;
        a.cash += amount;
    }
    o.traded += volume;
    o.traded_amount += amount;
    // An order for 1000 filled by 400 becomes 55 and, after another 600, 56, which closes it to
    // further fills and cancels.
    o.status = o.traded == o.volume ? 56 : 55;
    bool buy = o.order_type == 23;
    std::string trade_id = std::to_string(_next_trade_id++);
    // The trade number is used up and the books are changed whether or not a client listens; just
    // the building of records is skipped.
    if (!subscribed_locked(a.id)) return;
    Value trade = trade_record_locked(o, trade_id, now_hhmmss(), price, volume, amount);
    trade["m_nOffsetFlag"] = buy ? 48 : 49;
    // The four records are built after the changes above, so order, position and asset agree with
    // the trade that is sent ahead of them.
    push_locked(Slot::StockTrade, a.id, trade);
    push_locked(Slot::StockOrder, a.id, order_record_locked(o));
    push_locked(Slot::StockPosition, a.id, position_record_locked(a, o.stock_code, p));
    push_locked(Slot::StockAsset, a.id, asset_record_locked(a));
}

// The orders were built with placement new in raw memory, so their destructors are called by hand
// before the blocks are released.
SimTerminal::OrderList::~OrderList() {
    for (std::size_t i = 0; i < _size; ++i) (*this)[i].~Order();
    // The alignment given here must match the one used in append_next: the first block has that of
    // Order, later ones have kHugeBytes.
    for (std::size_t b = 0; b < _blocks.size(); ++b) {
        if (b == 0)
            ::operator delete (_blocks[b], std::align_val_t{alignof(Order)});
        else
            ::operator delete (_blocks[b], std::align_val_t{kHugeBytes});
    }
}

// Ids run on without gaps from first_id, which counts just for an empty list. find depends on this
// to turn an id into an index.
SimTerminal::Order& SimTerminal::OrderList::append_next(std::int64_t first_id) {
    const std::int64_t id = _size == 0 ? first_id : (*this)[_size - 1].id + 1;
    if (block_of(_size) == _blocks.size()) {
        // Room for the pointer is made before the block is allocated, so the push_back below
        // cannot throw and lose the new block.
        _blocks.reserve(_blocks.size() + 1);
        void* room;
        if (_blocks.empty()) {
            room = ::operator new (kFirst * sizeof(Order), std::align_val_t{alignof(Order)});
        } else {
            room = ::operator new (kHugeBytes, std::align_val_t{kHugeBytes});
            // A hint: without huge pages the block is ordinary memory.
            ::madvise(room, kHugeBytes, MADV_HUGEPAGE);
        }
        _blocks.push_back(static_cast<Order*>(room));
    }
    // The size grows after the constructor has finished. If it throws, the destructor of the list
    // will not touch the unfinished slot, and the next call uses it again.
    Order* slot = new (_blocks[block_of(_size)] + slot_of(_size)) Order();
    slot->id = id;
    ++_size;
    return *slot;
}

// Finds an order without searching: if the first id is 100 and three orders are stored, 102 gives
// index 2 and 103 gives null. The pointer stays valid while the list lives.
SimTerminal::Order* SimTerminal::OrderList::find(std::int64_t id) {
    if (_size == 0) return nullptr;
    const std::int64_t first = (*this)[0].id;
    if (id < first || id - first >= static_cast<std::int64_t>(_size)) return nullptr;
    return &(*this)[static_cast<std::size_t>(id - first)];
}

// Lets the owner of the terminal fill an open order by hand. True means the order was open: a
// volume above the remainder is cut, and one of 0 or less changes nothing.
bool SimTerminal::fill(std::int64_t order_id, std::int64_t volume) {
    std::lock_guard lock(_mutex);
    Order* o = _orders.find(order_id);
    if (!o || (o->status != 50 && o->status != 55)) return false;
    fill_locked(*o, volume);
    return true;
}

// Finds the order by system id if the request has one, otherwise by order id, then releases what
// the unfilled part had reserved. An order that is missing or finished gets result -1 and an error
// record.
void SimTerminal::handle_cancel(RequestContext& ctx) {
    std::string account_id = text_of(ctx.field("m_strAccountID"));
    bool by_sysid = ctx.request().request.has("m_strOrderSysID");
    std::string sysid = by_sysid ? text_of(ctx.field("m_strOrderSysID")) : "";
    // An id no order can have finds none.
    const Value id_field = by_sysid ? Value() : ctx.field("m_nOrderID");
    const auto checked_id = norvane::checked_integer<std::int64_t>(id_field);
    std::int64_t order_id = checked_id.value_or(0);
    Order* found = nullptr;
    if (!by_sysid && (checked_id || !id_field.is_number())) {
        found = _orders.find(order_id);
        // An order of another account is treated as not found, so the answer does not reveal that
        // it exists.
        if (found && found->account_id != account_id) found = nullptr;
    } else {
        for (auto& o : _orders) {
            if (o.account_id == account_id && o.sysid == sysid) {
                found = &o;
                break;
            }
        }
    }
    // With a system id the request's order id was not read, so the id for the answers below is
    // taken from the order found.
    if (found && by_sysid) order_id = found->id;
    bool cancellable = found && (found->status == 50 || found->status == 55);
    if (!cancellable) {
        std::string msg = found ? "撤单失败：委托已结束" : "撤单失败：委托不存在";
        int market = 0;
        if (ctx.request().request.has("m_nMarket"))
            market = norvane::checked_integer<int>(ctx.field("m_nMarket")).value_or(0);
        Value error{{"account_type", 2}, {"account_id", account_id}, {"order_id", order_id},
                    {"market", market},  {"order_sysid", sysid},     {"error_id", -20},
                    {"error_msg", msg}};
        Value response{{"m_strAccountID", account_id},
                       {"m_nCancelResult", -1},
                       {"m_nOrderID", order_id},
                       {"m_strOrderSysID", sysid},
                       {"m_strErrorMsg", msg}};
        // Unlike order errors for a known account, a cancel error goes to the requesting client
        // alone, subscribed or not.
        if (_error_before_reply) ctx._client.deliver_record(Slot::CancelError, error);
        ctx.reply(Slot::CancelOrderStockResp, response);
        if (!_error_before_reply) ctx._client.deliver_record(Slot::CancelError, error);
        return;
    }
    Order& o = *found;
    Account& a = _accounts[o.account_id];
    // What has traded stays settled. A buy of 1000 at 2.5 with 400 filled has 600 left, so 1500
    // moves from frozen back to free cash.
    std::int64_t rest = o.volume - o.traded;
    if (o.order_type == 23) {
        double released = o.price * static_cast<double>(rest);
        a.frozen_cash -= released;
        a.cash += released;
        bought_locked(a, o.stock_code, rest);
    } else {
        auto& p = a.positions[o.stock_code];
        p.frozen -= rest;
        p.can_use += rest;
    }
    // 53 marks an order cancelled after a partial fill, 54 one cancelled with nothing traded. Both
    // end it for fill and a second cancel.
    o.status = o.traded > 0 ? 53 : 54;
    ctx.reply(Slot::CancelOrderStockResp, Value{{"m_strAccountID", account_id},
                                                {"m_nCancelResult", 0},
                                                {"m_nOrderID", o.id},
                                                {"m_strOrderSysID", sysid},
                                                {"m_strErrorMsg", ""}});
    push_locked(Slot::StockOrder, a.id, order_record_locked(o));
    push_locked(Slot::StockAsset, a.id, asset_record_locked(a));
}

// The answer is a list with one record, or an empty list for an unknown account, not an error.
void SimTerminal::handle_query_asset(RequestContext& ctx) {
    Value out = Value::array();
    auto it = _accounts.find(text_of(ctx.field("m_strAccountID")));
    if (it != _accounts.end()) out.push_back(asset_record_locked(it->second));
    ctx.reply(Slot::QueryStockAsset, out);
}

// Goes through the stored orders in the order they were placed, refused ones included, and keeps
// those that pass the account, id and cancelable filters.
void SimTerminal::handle_query_orders(RequestContext& ctx) {
    std::string id = text_of(ctx.field("m_strAccountID"));
    bool one = ctx.request().request.has("m_nOrderID");
    // An id no order can have matches none.
    const Value id_field = one ? ctx.field("m_nOrderID") : Value();
    const auto checked_id = norvane::checked_integer<std::int64_t>(id_field);
    // A number that does not fit becomes -1, and a value that is no number becomes 0. Neither
    // matters when the request names no id.
    std::int64_t wanted = checked_id.value_or(id_field.is_number() ? -1 : 0);
    bool cancelable_only = ctx.field("m_bCanCancel").is_boolean() && ctx.field("m_bCanCancel").get<bool>();
    Value out = Value::array();
    for (const auto& o : _orders) {
        if (o.account_id != id || (one && o.id != wanted)) continue;
        // Of the statuses set in these handlers, 50 and 55 pass, the same two that handle_cancel
        // accepts.
        if (cancelable_only && !(o.status >= 48 && o.status <= 52) && o.status != 55) continue;
        out.push_back(order_record_locked(o));
    }
    ctx.reply(Slot::QueryStockOrders, out);
}

// Without a stock code the account's whole list is returned. A position sold down to 0 is still
// listed, because fill_locked leaves it in the map.
void SimTerminal::handle_query_positions(RequestContext& ctx) {
    Value out = Value::array();
    auto it = _accounts.find(text_of(ctx.field("m_strAccountID")));
    bool one = ctx.request().request.has("m_strStockCode");
    std::string code = one ? text_of(ctx.field("m_strStockCode")) : "";
    if (it != _accounts.end()) {
        for (const auto& [c, p] : it->second.positions) {
            if (one && c != code) continue;
            out.push_back(position_record_locked(it->second, c, p));
        }
    }
    ctx.reply(Slot::QueryStockPositions, out);
}

}  // namespace zoclient::sim
