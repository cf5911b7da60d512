// Emission, storage and ordering of the branches found in ELF code sections.
#include "parsers/elf/elfbranch.h"

#include <algorithm>

namespace deltapatch {

// An x86 rel32 needs only its target, but the ARM forms are rebuilt from the opcode, the target
// and the original instruction bytes at the branch's file offset.
bool ElfBranch::emitInstruction(DisassembledProgram* program, const ByteReader& image) const
{
    if (m_Form == ELF_BRANCH_X86_REL32)
        return program->emitRel32To(target());
    // The bytes are read straight from the image below, so a branch whose instruction runs past
    // the image fails instead.
    if (!image.fits(fileOffset(), instructionSize()))
        return false;
    return program->emitArmRel32To(m_ArmOpcode, target(), image.data() + fileOffset(),
                                   instructionSize());
}

void ElfBranchList::dropLast()
{
    // A no-op on an empty list.
    if (!m_Branches.empty())
        m_Branches.resize(m_Branches.size() - 1, ElfBranch());
}

void ElfBranchList::sortByRva()
{
    ElfBranch* first = m_Branches.data();
    // The sort is stable, so branches with equal RVAs keep the order in which they were added.
    std::stable_sort(first, first + m_Branches.size(),
                     [](const ElfBranch& a, const ElfBranch& b) { return a.rva() < b.rva(); });
}

void ElfBranchList::sortByFileOffset()
{
    ElfBranch* first = m_Branches.data();
    std::stable_sort(first, first + m_Branches.size(), [](const ElfBranch& a, const ElfBranch& b) {
        return a.fileOffset() < b.fileOffset();
    });
}

bool ElfBranchList::ascendingInFile() const
{
    for (size_t i = 1; i < m_Branches.size(); ++i) {
        // Strict: two branches at the same file offset fail too, while an empty or one-entry list
        // passes.
        if (m_Branches[i - 1].fileOffset() >= m_Branches[i].fileOffset())
            return false;
    }
    return true;
}

} // namespace deltapatch
