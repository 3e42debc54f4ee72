// Decoding record and dictionary batches into columns, and gathering the batches of one read into a
// frame. One Assembler per read, used by one thread; the frame it gives shares the read's buffers.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "columnar/internal/ipc_schema.hpp"

namespace norvane::columnar::internal {

class BatchDecoder;

class Assembler {
  public:
    Assembler(Schema schema, BytesPtr file, const ReadOptions& options);
    ~Assembler();
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;

    void dictionary(const fbs::DictionaryBatch* db, const uint8_t* body, uint64_t body_length);
    void batch(const fbs::RecordBatch* rb, const uint8_t* body, uint64_t body_length);
    // The batches one below the other; an empty frame of the schema's columns when there are none.
    Frame finish();

  private:
    Schema _schema;
    std::unique_ptr<BatchDecoder> _decoder;
    std::map<int64_t, FieldSpec> _dict_specs;
    std::map<int64_t, Column> _dicts;
    std::vector<Frame> _batches;
};

}  // namespace norvane::columnar::internal
