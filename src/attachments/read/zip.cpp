// The bounded ZIP reader over libzip, with zstd entries read raw.
#include "attachments/read/zip.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

namespace tidepost::attachments::read {

namespace {

constexpr std::uint16_t kZstdMethod = 93;
constexpr std::size_t kChunk = 64 * 1024;

std::string error_text(zip_error_t* e) {
    const char* s = zip_error_strerror(e);
    return s ? s : "unknown ZIP error";
}

std::string fmt_zstd(std::size_t code) { return std::string("zstd: ") + ZSTD_getErrorName(code); }

// The running bound of one entry: total per entry, per archive and the
// ratio once past the first MiB.
struct Budget {
    // Refers to the archive's own counter in `Zip::State`, so each read adds to the same total.
    // Reading one entry twice counts it twice, and what a failed read unpacked stays counted.
    std::size_t& archive_total;
    std::uint64_t packed;
    std::size_t entry = 0;

    // Called with each piece before it is stored, so the output does not grow past a bound. A
    // packed size of 0, which also stands for an unknown one, counts as 1 byte in the ratio.
    bool take(std::size_t n) {
        entry += n;
        archive_total += n;
        if (entry > kMaxZipEntryBytes || archive_total > kMaxZipTotalBytes) return false;
        if (entry > kMiB && entry > kMaxZipRatio * std::max<std::uint64_t>(packed, 1)) return false;
        return true;
    }
};

}  // namespace

struct Zip::State {
    zip_t* archive = nullptr;
    std::size_t unpacked = 0;
    // Closes the archive without writing anything back and releases the source it was opened from.
    ~State() {
        if (archive) zip_discard(archive);
    }
};

Zip::Zip(std::unique_ptr<State> state) : state_(std::move(state)) {}
Zip::~Zip() = default;
Zip::Zip(Zip&&) noexcept = default;
Zip& Zip::operator=(Zip&&) noexcept = default;

std::expected<Zip, Failure> Zip::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
        auto text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(failed(text));
    }
    // The archive owns `src` only when this succeeds. On failure the source is still ours and is
    // freed below. The error text is copied before `zip_error_fini`, which releases the string.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!za) {
        zip_source_free(src);
        auto text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(failed(text));
    }
    zip_error_fini(&error);
    // The state takes the archive before the entries are counted, so the early return below closes
    // it as well.
    auto state = std::make_unique<State>();
    state->archive = za;
    if (zip_get_num_entries(za, 0) > static_cast<zip_int64_t>(kMaxZipEntries))
        return std::unexpected(failed(std::string(kUnpackedTooLarge)));
    return Zip(std::move(state));
}

bool Zip::has(std::string_view name) const {
    return zip_name_locate(state_->archive, std::string(name).c_str(), 0) >= 0;
}

std::expected<std::string, Failure> Zip::read(std::string_view name) {
    zip_t* za = state_->archive;
    // Describes the archive's latest error, so it has to be called straight after the libzip call
    // that failed.
    auto failure = [&] { return std::unexpected(failed(zip_strerror(za))); };
    zip_int64_t index = zip_name_locate(za, std::string(name).c_str(), 0);
    if (index < 0) return failure();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return failure();
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    Budget budget{state_->unpacked, packed};
    auto too_large = [] { return std::unexpected(failed(std::string(kUnpackedTooLarge))); };

    // An encrypted zstd entry is left to the ordinary way, where libzip refuses it with its own
    // message. Raw reading would hand encrypted bytes to the decoder.
    const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kZstdMethod &&
                      (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
    // With this flag libzip hands out the packed bytes as they are and does not check the unpacked
    // data, so the zstd path compares the CRC itself at the end.
    zip_file_t* f = zip_fopen_index(za, index, zstd ? ZIP_FL_COMPRESSED : 0);
    if (!f) return failure();
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{f};
    std::string out;
    std::vector<char> buf(kChunk);

    if (!zstd) {
        while (true) {
            zip_int64_t n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) return std::unexpected(failed(zip_file_strerror(f)));
            if (n == 0) break;
            if (!budget.take(static_cast<std::size_t>(n))) return too_large();
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

    // zstd: the packed bytes through a streaming decoder, bounded as above
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) return std::unexpected(failed("zstd: cannot start the decoder"));
    // 2 to the power of 27 bytes is 128 MiB. A frame that asks for a larger window fails in the
    // decoder instead of making it allocate that much.
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 27);  // at most 128 MiB of window
    std::vector<char> plain(ZSTD_DStreamOutSize());
    // `last` is the decoder's latest answer: 0 means a frame is complete and fully written out,
    // anything else that more is to come. It starts at 1 so that an entry without data does not
    // pass for a finished one.
    std::size_t last = 1;
    bool any = false;
    while (true) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) return std::unexpected(failed(zip_file_strerror(f)));
        if (n == 0) break;
        any = true;
        ZSTD_inBuffer in{buf.data(), static_cast<std::size_t>(n), 0};
        // One chunk of 64 KiB can unpack to many output buffers, so the decoder is called until it
        // has taken the whole chunk, with the budget charged for each buffer.
        while (in.pos < in.size) {
            ZSTD_outBuffer o{plain.data(), plain.size(), 0};
            last = ZSTD_decompressStream(dctx.get(), &o, &in);
            if (ZSTD_isError(last)) return std::unexpected(failed(fmt_zstd(last)));
            if (!budget.take(o.pos)) return too_large();
            out.append(plain.data(), o.pos);
        }
    }
    // what is left in the decoder once the input is done
    while (any && last != 0) {
        // Empty input makes the decoder hand over what it still holds. A call that writes nothing
        // means it is waiting for input that will not come, and the loop ends with `last` above 0,
        // which the check below reports.
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer o{plain.data(), plain.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(last)) return std::unexpected(failed(fmt_zstd(last)));
        if (o.pos == 0) break;
        if (!budget.take(o.pos)) return too_large();
        out.append(plain.data(), o.pos);
    }
    if (!any || last != 0) return std::unexpected(failed("zstd: the packed data ends early"));
    // Taken over the unpacked bytes, which is what a ZIP entry's CRC-32 covers.
    if ((st.valid & ZIP_STAT_CRC) &&
        crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != st.crc)
        return std::unexpected(failed("CRC error"));
    return out;
}

}  // namespace tidepost::attachments::read
