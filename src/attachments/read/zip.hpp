// ZIP containers of Office and OpenDocument files, read from memory one
// entry at a time, without any password (an encrypted entry fails with the
// ZIP reader's own text). Entries packed with zstd, which this libzip
// refuses, are read raw, inflated with libzstd and checked against their
// CRC-32. Every read is bounded: entries per archive, bytes per entry and
// per archive, and the ratio of unpacked to packed size.
#pragma once

#include "attachments/read/result.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

class Zip {
public:
    // The archive over `bytes`, which must outlive it; the ZIP reader's
    // description of the error when it is none, the unpacked-size text
    // when it has more than `kMaxZipEntries` entries.
    static std::expected<Zip, Failure> open(std::string_view bytes);
    ~Zip();
    Zip(Zip&&) noexcept;
    Zip& operator=(Zip&&) noexcept;

    bool has(std::string_view name) const;
    // The whole entry `name`: the ZIP reader's text when it is missing,
    // encrypted, packed in a way nobody here reads or damaged (a CRC
    // mismatch too); the unpacked-size text past a bound.
    std::expected<std::string, Failure> read(std::string_view name);

private:
    struct State;
    explicit Zip(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tidepost::attachments::read
