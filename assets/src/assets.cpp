/*
 * Serves the embedded page files. entries and script_hashes hand out the generated tables as they
 * are. lookup binary-searches the path-sorted table for an exact path and decompresses the match.
 * decompress drives one Brotli stream decoder into a buffer that grows as needed. Any decoding
 * failure ends the process through abort_with, so callers only ever get complete bytes or, from
 * lookup, no match.
 */
#include <tavrel/assets/assets.h>

#include "asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tavrel::assets {

namespace {

[[noreturn]] void abort_with(char const* what)
{
    std::fprintf(stderr, "tavrel::assets: embedded page data is corrupt: %s\n", what);
    std::abort();
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}

std::span<Entry const> entries()
{
    return detail::table();
}

std::span<std::string_view const> script_hashes()
{
    return detail::script_hash_table();
}

std::optional<std::vector<std::byte>> lookup(std::string_view path)
{
    // The generator writes the table sorted by path, so an exact match is a binary search.
    auto const table = detail::table();
    // The projection compares paths only, giving the first entry not less than `path`. For a
    // request of "/a.css" when only "/a.js" exists, it lands on "/a.js", which the next check
    // rejects.
    auto const it = std::ranges::lower_bound(table, path, {}, &Entry::path);
    if (it == table.end() || it->path != path)
        return std::nullopt;
    return decompress(it->compressed);
}

std::vector<std::byte> decompress(std::span<std::uint8_t const> compressed)
{
    // The deleter frees the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder { BrotliDecoderCreateInstance(nullptr, nullptr, nullptr) };
    if (!decoder)
        abort_with("cannot create a Brotli decoder");

    // Page files are a few times their compressed size; start there and let the buffer grow.
    std::vector<std::byte> output(std::max<std::size_t>(compressed.size() * 4, 1024));
    std::size_t available_in = compressed.size();
    std::uint8_t const* next_in = compressed.data();
    std::size_t produced = 0;

    for (;;) {
        std::size_t available_out = output.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
        auto const result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote. With a 4096-byte buffer, 100 bytes
        // already produced and 0 left afterwards, produced becomes 4096.
        produced = output.size() - available_out;

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // All input was handed over at once, so input left after the end means bytes follow
            // the single stream.
            if (available_in != 0)
                abort_with("bytes follow the end of the Brotli stream");
            output.resize(produced);
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // resize may move the buffer, which is why next_out is computed again from produced on
            // each pass.
            output.resize(output.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // Nothing more can be supplied, so a request for more input means the stream ends
            // early.
            abort_with("the Brotli stream is truncated");
        case BROTLI_DECODER_RESULT_ERROR:
            abort_with(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

}
