# Writes the embedded asset table: compresses every file under DIST with the brotli command and
# writes OUTPUT, a C++ source whose entries point at the compressed files through the assembler's
# .incbin. The bytes never pass through CMake or the C++ front end, so a large image costs no more
# than its compression.
#
# cmake -DDIST=<page build folder> -DBROTLI=<brotli command> -DDATA_DIR=<folder for the .br files>
#       -DOUTPUT=<generated .cpp> [-DLOCK=<lock file shared with the page build>]
#       -P generate_asset_table.cmake

cmake_minimum_required(VERSION 3.25)

foreach(_var DIST BROTLI DATA_DIR OUTPUT)
    if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
        message(FATAL_ERROR "generate_asset_table.cmake: ${_var} is not set")
    endif()
endforeach()

# The page build of ui/ holds this lock while it rewrites the folder (build_page.cmake).
if(DEFINED LOCK AND NOT LOCK STREQUAL "")
    cmake_path(GET LOCK PARENT_PATH _lock_dir)
    if(IS_DIRECTORY "${_lock_dir}")
        file(LOCK "${LOCK}" GUARD PROCESS TIMEOUT 600)
    endif()
endif()

if(NOT IS_DIRECTORY "${DIST}")
    message(FATAL_ERROR "No built page to embed: ${DIST} does not exist (build ui/ with `npm run build`)")
endif()

file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
if(NOT _files)
    message(FATAL_ERROR "No built page to embed: ${DIST} holds no files")
endif()
if(NOT "index.html" IN_LIST _files)
    message(FATAL_ERROR "No built page to embed: ${DIST} has no index.html")
endif()
# Byte order of the relative paths is byte order of the "/"-prefixed paths: lookup relies on it.
list(SORT _files COMPARE STRING)

file(REMOVE_RECURSE "${DATA_DIR}")
file(MAKE_DIRECTORY "${DATA_DIR}")

# Quotes a text for a C++ string literal and for the assembler's own string syntax (both use
# backslash escapes).
function(_tavrel_quote out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Base64 (RFC 4648, with padding) of the bytes that `hex` spells.
function(_tavrel_hex_to_base64 out hex)
    set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" _length)
    set(_text "")
    set(_at 0)
    # Each group of three bytes (six hex digits) makes four characters; a short last group is
    # filled with zero bits, and the characters that stand only for the fill become "=".
    while(_at LESS _length)
        math(EXPR _left "${_length} - ${_at}")
        if(_left GREATER 6)
            set(_left 6)
        endif()
        string(SUBSTRING "${hex}" ${_at} ${_left} _group)
        math(EXPR _padding "(6 - ${_left}) / 2")
        string(REPEAT "00" ${_padding} _fill)
        math(EXPR _value "0x${_group}${_fill}")
        set(_quad "")
        foreach(_shift 18 12 6 0)
            math(EXPR _digit "(${_value} >> ${_shift}) & 63")
            string(SUBSTRING "${_alphabet}" ${_digit} 1 _char)
            string(APPEND _quad "${_char}")
        endforeach()
        if(_padding GREATER 0)
            math(EXPR _kept "4 - ${_padding}")
            string(SUBSTRING "${_quad}" 0 ${_kept} _quad)
            string(REPEAT "=" ${_padding} _pads)
            string(APPEND _quad "${_pads}")
        endif()
        string(APPEND _text "${_quad}")
        math(EXPR _at "${_at} + 6")
    endwhile()
    set(${out} "${_text}" PARENT_SCOPE)
endfunction()

set(_asm "")
set(_declarations "")
set(_rows "")
set(_script_hashes "")
set(_script_count 0)
set(_index 0)
foreach(_file IN LISTS _files)
    if(_file MATCHES "[\r\n]")
        message(FATAL_ERROR "Cannot embed a file whose name holds a line break: ${_file}")
    endif()
    set(_source "${DIST}/${_file}")
    set(_compressed "${DATA_DIR}/${_index}.br")
    execute_process(
        COMMAND "${BROTLI}" --best --force --no-copy-stat --output=${_compressed} -- "${_source}"
        RESULT_VARIABLE _result
        ERROR_VARIABLE _error)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "brotli failed on ${_source} (${_result}): ${_error}")
    endif()
    file(SIZE "${_compressed}" _size)

    set(_symbol "tavrel_embedded_asset_${_index}")
    _tavrel_quote(_path_literal "/${_file}")
    _tavrel_quote(_data_literal "${_compressed}")
    # The C++ string below is itself read by the assembler, hence the doubled escaping of the path.
    _tavrel_quote(_data_in_asm "\"${_data_literal}\"")
    string(APPEND _asm
        "    TAVREL_ASSET_BEGIN(\"${_symbol}\")\n"
        "    \".incbin ${_data_in_asm}\\n\"\n"
        "    TAVREL_ASSET_END(\"${_symbol}\")\n")
    string(APPEND _declarations
        "extern \"C\" std::uint8_t const ${_symbol}[] __asm__(\"${_symbol}\");\n")
    string(APPEND _rows
        "    { \"${_path_literal}\"sv, { ${_symbol}, ${_size} } },\n")
    # Each script of the page, as a content-security hash source of its bytes as served.
    if(_file MATCHES "\\.m?js$")
        file(SHA256 "${_source}" _digest)
        _tavrel_hex_to_base64(_digest_base64 "${_digest}")
        string(APPEND _script_hashes "    \"'sha256-${_digest_base64}'\"sv,\n")
        math(EXPR _script_count "${_script_count} + 1")
    endif()
    math(EXPR _index "${_index} + 1")
endforeach()

set(_text [=[
// Written by assets/generate_asset_table.cmake from the page's build output; do not edit.

#include "asset_table.h"

#include <array>
#include <cstdint>
#include <string_view>

// PE/COFF assemblers have no section stack; the compiler names its own section before anything it
// emits after top-level assembly, so going back to .text there is enough.
#if defined(_WIN32)
#    define TAVREL_ASSET_PUSH ".section .rdata,\"dr\"\n"
#    define TAVREL_ASSET_POP ".text\n"
#    define TAVREL_ASSET_SYMBOL(name) ".globl " name "\n"
#    define TAVREL_ASSET_SIZE(name)
#else
#    define TAVREL_ASSET_PUSH ".pushsection .rodata\n"
#    define TAVREL_ASSET_POP ".popsection\n"
#    define TAVREL_ASSET_SYMBOL(name) ".globl " name "\n.hidden " name "\n.type " name ", @object\n"
#    define TAVREL_ASSET_SIZE(name) ".size " name ", . - " name "\n"
#endif
#define TAVREL_ASSET_BEGIN(name) TAVREL_ASSET_PUSH TAVREL_ASSET_SYMBOL(name) name ":\n"
#define TAVREL_ASSET_END(name) TAVREL_ASSET_SIZE(name) TAVREL_ASSET_POP

__asm__(
@ASM@);

@DECLARATIONS@
namespace tavrel::assets::detail {

using namespace std::string_view_literals;

static constexpr Entry embedded_table[] = {
@ROWS@};

std::span<Entry const> table()
{
    return embedded_table;
}

static constexpr std::array<std::string_view, @SCRIPT_COUNT@> embedded_script_hashes { {
@SCRIPT_HASHES@} };

std::span<std::string_view const> script_hash_table()
{
    return embedded_script_hashes;
}

}
]=])
string(REPLACE "@ASM@" "${_asm}" _text "${_text}")
string(REPLACE "@DECLARATIONS@" "${_declarations}" _text "${_text}")
string(REPLACE "@ROWS@" "${_rows}" _text "${_text}")
string(REPLACE "@SCRIPT_HASHES@" "${_script_hashes}" _text "${_text}")
string(REPLACE "@SCRIPT_COUNT@" "${_script_count}" _text "${_text}")

# Written every time, even when unchanged: the object must be rebuilt whenever a .br file is,
# and the compiler's dependency list does not see files named by .incbin.
file(WRITE "${OUTPUT}" "${_text}")
