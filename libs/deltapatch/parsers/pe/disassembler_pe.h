// The PE parsers: DisassemblerWin32X86 for PE32 and DisassemblerWin32X64 for PE32+ images,
// which differ only in the flavour of the image they accept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/disassembler.h"
#include "parsers/pe/disassembler_win32.h"

namespace deltapatch {

class DisassemblerPe : public Disassembler {
public:
    // Checks the PE headers and the section table and cuts the length to the end of the last
    // section's raw data. Every range is checked against the image.
    bool parseHeader() override;
    // Emits the sections with relocation places as abs32 and .text branches as rel32
    // references and the relocation table as a marker; a damaged relocation table sets the
    // failure reason.
    bool disassemble(DisassembledProgram* program) override;

    // The parsed image, for callers that inspect its layout.
    const DisassemblerWin32& image() const { return m_Image; }

protected:
    // `want64` picks PE32+ images (else PE32); the image is borrowed.
    DisassemblerPe(const uint8_t* start, size_t length, bool want64);

private:
    DisassemblerWin32 m_Image;
};

// PE32 images (32-bit x86): HIGHLOW base relocations and the x86 branch forms.
class DisassemblerWin32X86 final : public DisassemblerPe {
public:
    DisassemblerWin32X86(const uint8_t* start, size_t length)
        : DisassemblerPe(start, length, false)
    {
    }
    ExecutableKind kind() const override { return WIN_32_X86; }
};

// PE32+ images (x86-64): DIR64 base relocations, x86-64 branches and RIP operands.
class DisassemblerWin32X64 final : public DisassemblerPe {
public:
    DisassemblerWin32X64(const uint8_t* start, size_t length)
        : DisassemblerPe(start, length, true)
    {
    }
    ExecutableKind kind() const override { return WIN_32_X64; }
};

} // namespace deltapatch
