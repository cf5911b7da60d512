// What every ELF parser shares, whatever its width: the header check against its machine, the
// section and segment layout, and the checks before emission.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/disassembler.h"
#include "parsers/elf/elfbranch.h"
#include "parsers/elf/elfheader.h"
#include "parsers/elf/elflayout.h"
#include "parsers/elf/elfprogramwriter.h"

namespace deltapatch {

class DisassemblerElf : public Disassembler, private ElfProgramWriter::RelocationHandler {
public:
    // Checks the header for this class's machine, reads the section and program header tables
    // and reduces the length to the end they describe.
    bool parseHeader() override;
    // The ELF machine number this parser accepts.
    virtual uint16_t elfMachine() const = 0;
    // Emits a relocation section (inside the image) through the writer.
    virtual bool parseRelocationSection(const ElfSection& section, ElfProgramWriter* writer) = 0;
    // Adds the branches in a program-bits section (inside the image) to `branches`; false when
    // memory runs out or an instruction cannot be decoded.
    virtual bool parseFile(const ElfSection& section, ElfBranchList* branches) = 0;
    const ElfLayout& layout() const { return m_Layout; }

protected:
    DisassemblerElf(const uint8_t* start, size_t length, const ElfFormat& format)
        : Disassembler(start, length), m_Format(format)
    {
    }
    // The image bytes of a section already known to lie inside the image.
    const uint8_t* sectionBytes(const ElfSection& section) const
    {
        return start() + section.offset;
    }
    // Whether emission may start: the header was good and no image byte is read by two
    // sections, which also bounds the scanning work. Sets the image base (0 for ELF).
    bool readyToEmit(DisassembledProgram* program) const;
    // The handler the program writer calls for relocation sections.
    ElfProgramWriter::RelocationHandler* relocationHandler() { return this; }

private:
    bool handleRelocationSection(ElfProgramWriter* writer, const ElfSection& section) override
    {
        return parseRelocationSection(section, writer);
    }

    const ElfFormat& m_Format;
    ElfLayout m_Layout;
};

} // namespace deltapatch
