// Fund and securities transfers, bank transfers and queries, futures/options internal transfers.
#include "brovik/zotrader/internal/requests_support.hpp"

namespace brovik::zotrader {

using namespace internal;

namespace {

// Direction codes for the "direction" field of a BankTransferReq. 501 moves money from the bank to
// the securities account and 502 moves it back; the tests pin both numbers in the record sent.
constexpr int kBankToSecurities = 501;
constexpr int kSecuritiesToBank = 502;
// Direction codes for the same-named field of a CtpInternalTransferReq, a different record from
// the bank one, so the two pairs are not interchangeable.
constexpr int kOptionToFuture = 515;
constexpr int kFutureToOption = 516;

// Turns the generic record answered to a TransferParam into a success flag and a message. A reply
// that is no record, or lacks either field, throws std::runtime_error, so a malformed answer is
// not mistaken for a refused transfer. A well-formed refusal is returned: m_bSuccess false with
// m_strMsg "x" gives {false, "x"}.
BrovikTrader::TransferResult transfer_result(const Value& reply) {
    if (!reply.is_object()) throw std::runtime_error("transfer reply is not a record");
    auto ok = reply.find("m_bSuccess");
    auto msg = reply.find("m_strMsg");
    if (ok == reply.end() || msg == reply.end())
        throw std::runtime_error("transfer reply lacks m_bSuccess or m_strMsg");
    // Success goes by truthiness, so the field need not be a strict boolean. A string message is
    // taken as it is, because only other kinds of value need to_text.
    return {norvane::is_truthy(*ok), msg->is_string() ? msg->get<std::string>() : norvane::to_text(*msg)};
}

// Counterpart of transfer_result for replies that arrive already typed. Bank and internal
// transfers both answer with ZoBankTransferResponse, so both synchronous families end here.
BrovikTrader::TransferResult bank_result(const TraderCore::Reply& r) {
    const auto& resp = std::get<ZoBankTransferResponse>(r);
    return {resp.success, resp.msg};
}

// Builds the one record shared by the four bank transfer methods; they differ in direction and in
// how they wait. Numbers and texts are both accepted: bank_no 1001 is stored as "1001", and
// balance 500 or "12.5" as 500.0 or 12.5. An amount that is no number throws here, on the caller's
// thread, before a request goes out.
Request bank_transfer_record(const StockAccount& account, int direction, const Value& bank_no,
                             const Value& bank_account, const Value& balance, const Value& bank_pwd,
                             const Value& fund_pwd) {
    Request req = bank_account_record(zoclient::BankTransferReq(), account);
    // Both passwords sit in the record as readable text, so code that logs or dumps a request must
    // leave them out. Passwords the caller omits are stored as "".
    req.set("fund_pwd", text_of(fund_pwd))
        .set("direction", direction)
        .set("bank_account", text_of(bank_account))
        .set("bank_no", text_of(bank_no))
        .set("bank_pwd", text_of(bank_pwd))
        .set("balance", real_of(balance));
    return req;
}

// Takes no StockAccount, as the two account ids name both ends. Each id keeps its own field
// whichever way the money moves, so direction alone tells source from destination. For example,
// 880001, "F77" and 1000 become "880001", "F77" and 1000.0.
Request ctp_record(int direction, const Value& opt_account_id, const Value& ft_account_id,
                   const Value& balance) {
    Request req = zoclient::CtpInternalTransferReq();
    req.set("opt_account_id", text_of(opt_account_id))
        .set("ft_account_id", text_of(ft_account_id))
        .set("direction", direction)
        .set("balance", real_of(balance));
    return req;
}

// Passed to async_dedicated as the step that hands a typed reply to the user's callback object.
void deliver_bank(BrovikTraderCallback& cb, const TraderCore::Reply& r) {
    cb.on_bank_transfer_async_response(std::get<ZoBankTransferResponse>(r));
}
// Internal transfers share the bank response type, so the separate callback method is what lets a
// receiver tell the two apart.
void deliver_ctp(BrovikTraderCallback& cb, const TraderCore::Reply& r) {
    cb.on_ctp_internal_transfer_async_response(std::get<ZoBankTransferResponse>(r));
}

}  // namespace

// The amount travels in m_dPrice and the direction in m_nOrderType. The direction is passed on
// without a check, so the caller must supply a valid code.
BrovikTrader::TransferResult BrovikTrader::fund_transfer(const StockAccount& account, int transfer_direction,
                                                         double price) {
    Request req = account_record(zoclient::TransferParam(), account);
    req.set("m_nOrderType", transfer_direction).set("m_dPrice", price);
    // sync_common yields a generic Value, hence transfer_result; the sync_push calls below yield a
    // typed Reply and need bank_result instead.
    return transfer_result(sync_common(core(*this), Sender::transfer, req));
}

// Uses the same record and sender as fund_transfer, but describes shares, with a whole-number
// volume and no m_dPrice.
BrovikTrader::TransferResult BrovikTrader::secu_transfer(const StockAccount& account, int transfer_direction,
                                                         const std::string& stock_code, std::int64_t volume,
                                                         int transfer_type) {
    Request req = account_record(zoclient::TransferParam(), account);
    // The stock code is written to two fields, m_strStockCode and m_strStockCode1, and both must
    // carry the same value.
    req.set("m_nOrderType", transfer_direction)
        .set("m_strStockCode", stock_code)
        .set("m_nOrderVolume", volume)
        .set("m_nCreditTransferType", transfer_type)
        .set("m_strStockCode1", stock_code);
    return transfer_result(sync_common(core(*this), Sender::transfer, req));
}

// Waits for the answer, so it must not be called from a callback on the push worker: there it
// throws TraderError instead of blocking the thread that handles the replies. A refusal by the
// bank comes back as success false with its message.
BrovikTrader::TransferResult BrovikTrader::bank_transfer_in(const StockAccount& account, const Value& bank_no,
                                                            const Value& bank_account, const Value& balance,
                                                            const Value& bank_pwd, const Value& fund_pwd) {
    Request req =
        bank_transfer_record(account, kBankToSecurities, bank_no, bank_account, balance, bank_pwd, fund_pwd);
    return bank_result(sync_push(core(*this), Sender::bankTransfer, req));
}

// Sends the same record as bank_transfer_in but returns at once with a Seq. The later
// on_bank_transfer_async_response carries that number, which is how a caller matches answers that
// arrive out of order. Without a registered callback it throws TraderError and sends nothing.
Seq BrovikTrader::bank_transfer_in_async(const StockAccount& account, const Value& bank_no,
                                         const Value& bank_account, const Value& balance,
                                         const Value& bank_pwd, const Value& fund_pwd) {
    Request req =
        bank_transfer_record(account, kBankToSecurities, bank_no, bank_account, balance, bank_pwd, fund_pwd);
    return async_dedicated(core(*this), Sender::bankTransfer, req, deliver_bank);
}

// Mirrors bank_transfer_in, with the direction code as the sole difference in the record.
BrovikTrader::TransferResult BrovikTrader::bank_transfer_out(const StockAccount& account,
                                                             const Value& bank_no, const Value& bank_account,
                                                             const Value& balance, const Value& bank_pwd,
                                                             const Value& fund_pwd) {
    Request req =
        bank_transfer_record(account, kSecuritiesToBank, bank_no, bank_account, balance, bank_pwd, fund_pwd);
    return bank_result(sync_push(core(*this), Sender::bankTransfer, req));
}

Seq BrovikTrader::bank_transfer_out_async(const StockAccount& account, const Value& bank_no,
                                          const Value& bank_account, const Value& balance,
                                          const Value& bank_pwd, const Value& fund_pwd) {
    Request req =
        bank_transfer_record(account, kSecuritiesToBank, bank_no, bank_account, balance, bank_pwd, fund_pwd);
    return async_dedicated(core(*this), Sender::bankTransfer, req, deliver_bank);
}

Value BrovikTrader::query_bank_info(const StockAccount& account) {
    return sync_common(core(*this), Sender::queryBankInfo,
                       bank_account_record(zoclient::QueryBankInfoReq(), account));
}

// Carries the bank password but no fund password, and the same rule on keeping it out of logs
// applies. The reply is returned as received.
Value BrovikTrader::query_bank_amount(const StockAccount& account, const Value& bank_no,
                                      const Value& bank_account, const Value& bank_pwd) {
    Request req = bank_account_record(zoclient::QueryBankAmountReq(), account);
    req.set("bank_no", text_of(bank_no))
        .set("bank_account", text_of(bank_account))
        .set("bank_pwd", text_of(bank_pwd));
    return sync_common(core(*this), Sender::queryBankAmount, req);
}

// The dates are turned into text and passed on; neither their format nor their order is checked
// here.
Value BrovikTrader::query_bank_transfer_stream(const StockAccount& account, const Value& start_date,
                                               const Value& end_date, const Value& bank_no,
                                               const Value& bank_account) {
    Request req = bank_account_record(zoclient::QueryBankTransferStreamReq(), account);
    req.set("start_date", text_of(start_date))
        .set("end_date", text_of(end_date))
        .set("bank_no", text_of(bank_no))
        .set("bank_account", text_of(bank_account));
    return sync_common(core(*this), Sender::queryBankTransferStream, req);
}

Value BrovikTrader::query_secu_account(const StockAccount& account) {
    return sync_common(core(*this), Sender::querySecuAccount,
                       bank_account_record(zoclient::QuerySecuAccountReq(), account));
}

// Waits like the bank transfers and shares their response type, so bank_result can unpack the
// reply.
BrovikTrader::TransferResult BrovikTrader::ctp_transfer_option_to_future(const Value& opt_account_id,
                                                                         const Value& ft_account_id,
                                                                         const Value& balance) {
    Request req = ctp_record(kOptionToFuture, opt_account_id, ft_account_id, balance);
    return bank_result(sync_push(core(*this), Sender::ctpInternalTransfer, req));
}

// Answers through deliver_ctp, so the result reaches on_ctp_internal_transfer_async_response with
// the returned Seq.
Seq BrovikTrader::ctp_transfer_option_to_future_async(const Value& opt_account_id, const Value& ft_account_id,
                                                      const Value& balance) {
    Request req = ctp_record(kOptionToFuture, opt_account_id, ft_account_id, balance);
    return async_dedicated(core(*this), Sender::ctpInternalTransfer, req, deliver_ctp);
}

// The arguments keep the option-then-future order of the opposite transfer, although the money now
// leaves the future account.
BrovikTrader::TransferResult BrovikTrader::ctp_transfer_future_to_option(const Value& opt_account_id,
                                                                         const Value& ft_account_id,
                                                                         const Value& balance) {
    Request req = ctp_record(kFutureToOption, opt_account_id, ft_account_id, balance);
    return bank_result(sync_push(core(*this), Sender::ctpInternalTransfer, req));
}

Seq BrovikTrader::ctp_transfer_future_to_option_async(const Value& opt_account_id, const Value& ft_account_id,
                                                      const Value& balance) {
    Request req = ctp_record(kFutureToOption, opt_account_id, ft_account_id, balance);
    return async_dedicated(core(*this), Sender::ctpInternalTransfer, req, deliver_ctp);
}

}  // namespace brovik::zotrader
