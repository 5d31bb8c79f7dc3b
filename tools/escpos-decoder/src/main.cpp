// tavrel-escpos-decode FILE [--png OUT.png]
//
// Lists the commands of a captured ESC/POS stream, one line each, then the size of its raster,
// and writes the raster as a PNG when asked. Exits 1 with the reason on standard error when the
// stream does not decode, 2 on a usage error.

#include <tavrel/escpos/decoder.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace {

constexpr int exit_not_decoded = 1;
constexpr int exit_usage = 2;

struct Arguments {
    std::filesystem::path input;
    std::optional<std::filesystem::path> png;
};

std::optional<Arguments> parse_arguments(int argc, char** argv)
{
    Arguments arguments;
    bool have_input = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view const argument = argv[index];
        if (argument == "--png" && index + 1 < argc)
            arguments.png = argv[++index];
        else if (!argument.starts_with("--") && !have_input) {
            arguments.input = argument;
            have_input = true;
        } else
            return std::nullopt;
    }
    if (!have_input)
        return std::nullopt;
    return arguments;
}

std::optional<std::vector<std::uint8_t>> read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    auto const arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs("usage: tavrel-escpos-decode FILE [--png OUT.png]\n", stderr);
        return exit_usage;
    }
    auto const stream = read_bytes(arguments->input);
    if (!stream) {
        std::fprintf(stderr, "cannot read %s\n", arguments->input.c_str());
        return exit_not_decoded;
    }
    auto const decoded = tavrel::escpos::decode(*stream);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().c_str());
        return exit_not_decoded;
    }
    for (auto const& command : decoded->commands)
        std::fprintf(stdout, "%s\n", tavrel::escpos::describe(command).c_str());
    std::fprintf(stdout, "raster %ux%u\n", decoded->width, decoded->height);
    if (arguments->png) {
        auto const written = tavrel::escpos::write_png(*arguments->png, decoded->raster, decoded->width, decoded->height);
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return exit_not_decoded;
        }
    }
    return 0;
}
