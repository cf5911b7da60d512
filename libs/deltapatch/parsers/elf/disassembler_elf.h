// What every ELF parser shares, whatever its width: the header check against its machine, the
// section and segment layout, and the emission.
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
    // Emits the image with the abs32 places and the branches as label references.
    bool disassemble(DisassembledProgram* program) override;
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
    // A cursor over the bytes of a section; false when they do not lie inside the image.
    bool sectionBytes(const ElfSection& section, ByteReader* bytes) const
    {
        return ByteReader(start(), length()).subReader(section.offset, section.size, bytes,
                                                        "section");
    }
    // Hands the writer the abs32 places of the relocation sections; the base has none.
    virtual bool collectAbs32(ElfProgramWriter* writer) const;

private:
    // Whether emission may start: the header was good and no image byte is read by two
    // sections, which also bounds the scanning work. Sets the image base (0 for ELF).
    bool readyToEmit(DisassembledProgram* program) const;
    bool collectBranches(ElfBranchList* branches);
    bool planBranches(ElfProgramWriter* writer, ElfBranchList* branches,
                      DisassembledProgram* program);

    bool handleRelocationSection(ElfProgramWriter* writer, const ElfSection& section) override
    {
        return parseRelocationSection(section, writer);
    }

    const ElfFormat& m_Format;
    ElfLayout m_Layout;
};

} // namespace deltapatch
