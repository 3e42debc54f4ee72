// What the lot sizer needs of a broker desk: the account record (its "total_asset" in ratio mode).
#pragma once
#include "common/value.hpp"

namespace norvane::trade {

class AccountInfoProvider {
  public:
    virtual ~AccountInfoProvider() = default;
    // The desk's account record {total_asset, available_cash, market_value}; null when the
    // account cannot be read (no client, no record, a failed query).
    virtual Value get_account_info() = 0;
    // The desk's is_connected flag, read without taking the desk's lock.
    virtual bool connected() const = 0;
};

}  // namespace norvane::trade
