// Element pairing by order and kind.
#include "generator/elementpairing.h"

namespace deltapatch {

ElementPairs PairElements(const ProgramElements& oldElements, const ProgramElements& newElements)
{
    ElementPairs pairs;
    size_t nextOld = 0;
    for (size_t i = 0; i < newElements.count; ++i) {
        const ProgramElement& wanted = newElements.items[i];
        // The search starts after the last old element taken, so pairs keep the order of both
        // lists and no old element is used twice: old kinds A,B,A and new B,A,A give B→old 1,
        // A→old 2, and the last A stays unpaired.
        for (size_t j = nextOld; j < oldElements.count; ++j) {
            if (oldElements.items[j].kind == wanted.kind) {
                pairs.items[pairs.count++] = ElementPair{oldElements.items[j], wanted};
                nextOld = j + 1;
                break;
            }
        }
    }
    return pairs;
}

} // namespace deltapatch
