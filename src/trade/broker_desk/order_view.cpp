// The order view's full pass over a record, which also fills this thread's cache of the layout.
#include "trade/broker_desk/order_view.hpp"

#include <algorithm>
#include <iterator>

namespace norvane::trade {

void TradeCallback::OrderView::scan(const Value::object_t& fields) {
    using namespace std::string_view_literals;
    const Value* m_status = nullptr;
    std::size_t at[5] = {};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields.begin()[i];
        // By length first: most of the forty names are passed over without comparing any text.
        const std::string_view key = name;
        switch (key.size()) {
            case 14:
                if (key == kNames[0]) m_status = &value, at[0] = i;
                break;
            case 12:
                if (key == "order_status"sv)
                    status = &value;
                else if (key == kNames[4])
                    total = &value, at[4] = i;
                break;
            case 10:
                if (key == kNames[1]) stock_code = &value, at[1] = i;
                break;
            case 8:
                if (key == kNames[2]) order_id = &value, at[2] = i;
                break;
            case 13:
                if (key == kNames[3]) traded = &value, at[3] = i;
                break;
            default:
                break;
        }
        // Names are unique: with these found, nothing later changes the view.
        if (m_status && stock_code && order_id && traded && total) {
            Places& p = places();
            p.size = fields.size();
            std::copy(std::begin(at), std::end(at), std::begin(p.at));
            break;
        }
    }
    if (m_status) status = m_status;
}

}  // namespace norvane::trade
