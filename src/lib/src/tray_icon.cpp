#include "tray_icon.h"

// The PNG is linked in as it is; TAVREL_TRAY_ICON_FILE names it.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl tavrel_tray_icon_png_start\n"
    "tavrel_tray_icon_png_start:\n"
    ".incbin \"" TAVREL_TRAY_ICON_FILE "\"\n"
    ".globl tavrel_tray_icon_png_end\n"
    "tavrel_tray_icon_png_end:\n"
    ".previous\n");

extern "C" std::byte const tavrel_tray_icon_png_start[];
extern "C" std::byte const tavrel_tray_icon_png_end[];

namespace tavrel::lib {

std::span<std::byte const> tray_icon_png()
{
    return { tavrel_tray_icon_png_start, tavrel_tray_icon_png_end };
}

} // namespace tavrel::lib
