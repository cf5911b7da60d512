#!/usr/bin/env python3
"""Bytes of an ensemble patch that come from references the executable parsers leave as bytes.

The parsers turn branch and call displacements (and a few other references) into labels, but
by the file format they leave many references as plain bytes: x86-64 RIP-relative operands other
than the REX.W lea/mov forms and call/jmp [rip+d], rel32 targets outside the code, relocation,
symbol, unwind and pointer tables, ARM branches whose labels were trimmed, ARM literal pools.
When code moves between two builds, each such reference changes and costs a non-zero difference
byte in the element diff (stream 2 of the patch body) or in the final diff (stream 3).

For each OLD NEW pair the script

1. makes the ensemble patch with `DELTAPATCH gen` and a bsdiff patch (the denominator);
2. rebuilds the transformed (old) element set from `DELTAPATCH pack OLD` (the executable-aware
   container holds the same parsed, trimmed and encoded programs), applies the element diff to
   it and walks the corrected (new) programs, so that every copy byte of the element diff is
   tied to its offset in NEW (checked byte for byte against NEW); final diff positions are NEW
   offsets already;
3. classifies every non-zero difference byte by what it lies in, with `llvm-objdump-14 -d` for
   x86 code (the displacement field located exactly: instruction end + displacement = the
   target objdump prints), its own halfword decoder for Thumb-2 code (the stripped ARM images
   have no mapping symbols, which objdump needs), and the ELF, PE and Mach-O tables parsed by
   field (relocations, dynamic symbols, .eh_frame/.eh_frame_hdr, .ARM.exidx, .pdata/.xdata,
   import/export tables, switch tables reached from a RIP-relative lea, Mach-O symbol table,
   export trie, function starts, data in code, ...);
4. zeroes the difference bytes of each group in the diff section (method 0 in place; method 1
   or 2 re-encoded with the properties the blob had) and recompresses the body as the engine's
   body writer does (LZMA2 preset 9 extreme, nice length 273, pb 0, lc 0, 1 or 3, whichever is
   smallest, dictionary fitted to the body and at most 4 MiB);
5. unless --no-regenerate: writes NEW with the "leftover" bytes (far code references and
   tables) set back to the old bytes they are diffed against and runs `DELTAPATCH gen` on it,
   which also counts what the mismatches cost the differ's choices (copies cut short, extra
   bytes), not only the difference bytes themselves.

Groups: "far" are code references to other functions or sections (RIP-relative operands,
rel32 branches the parser left, Thumb BL/B.W and ARM B/BL, ARM literal pool words); "local" are
short branches inside a function (x86 rel8, Thumb 16-bit B/B<c>/CBZ, B<c>.W, pc-relative load
offsets), which change only where the code between them changed; "table" are address and
offset fields of data tables; "headers" the address, offset and size fields of file headers,
program and section tables and load commands; "leftover" is far + table. Extra bytes (inserted,
not diffed) are counted for information but cannot be zeroed. The regenerated NEW keeps headers
and the tables a parser reads (32-bit relocation tables, PE base relocations) as they are.

The regenerated NEW is a cross-check: where the parsers read the reverted bytes (a target
that now qualifies as a reference, a label that now survives trimming) it parses into other
programs, and the report says how many opcodes changed.

Usage:
    bench/leftover-references.py [--work DIR] [--no-regenerate] [--json FILE]
                                 DELTAPATCH OLD NEW [OLD NEW ...]
e.g. bench/leftover-references.py build-bench/bin/deltapatch libc.so.6.old libc.so.6.new

A pair is named after NEW's file name without its extension. With --work the patches and
intermediate files stay in DIR and existing patches there are reused; otherwise a temporary
directory is removed at the end. Prints one markdown section per pair. Needs Python 3.8+,
llvm-objdump-14 (or --objdump) and bsdiff (or --bsdiff) on PATH; a pair of 5 MB takes about a
minute.
"""

import argparse
import bisect
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict

STREAM_SET_MAGIC = 20090218
NONZERO = re.compile(rb'[^\x00]')

# ---------------------------------------------------------------------------------------------
# Integers, stream sets, LZMA2 blobs, block diffs


def varint(b, p):
    v = s = 0
    while True:
        c = b[p]
        p += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, p


def svarint(b, p):
    u, p = varint(b, p)
    return (u >> 1) ^ -(u & 1), p


def put_varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def dict_size_of(prop):
    return 0xFFFFFFFF if prop == 40 else (2 | (prop & 1)) << (prop // 2 + 11)


def fitted_dict(length, ceiling=4 << 20):
    """Property byte and size: the smallest expressible dictionary covering `length`, at least
    4 KiB and at most `ceiling`, as the engine's blob writer chooses it."""
    best = 0
    for prop in range(41):
        size = dict_size_of(prop)
        if size > ceiling:
            break
        best = prop
        if size >= length:
            break
    return best, max(dict_size_of(best), 4096)


def read_blob(b, p):
    """One LZMA2 blob at p: (data, end, lclppb of its first chunk with properties or None)."""
    prop = b[p]
    size, q = varint(b, p + 1)
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_RAW,
                                filters=[{"id": lzma.FILTER_LZMA2,
                                          "dict_size": max(dict_size_of(prop), 4096)}])
    data = dec.decompress(b[q:])
    end = len(b) - len(dec.unused_data)
    props = None
    r = q
    while r < end and b[r] != 0:
        c = b[r]
        if c < 0x80:  # uncompressed chunk
            r += 3 + ((b[r + 1] << 8) | b[r + 2]) + 1
            continue
        if c >= 0xC0:
            props = b[r + 5]
            break
        r += 5 + (((b[r + 3] << 8) | b[r + 4]) + 1)
    if props is not None:
        props = (props % 9, (props // 9) % 5, props // 45)
    return data[:size], end, props


def encode_blob(data, lc=1, lp=0, pb=0):
    prop, dsize = fitted_dict(len(data))
    filt = [{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dsize,
             "lc": lc, "lp": lp, "pb": pb, "nice_len": 273}]
    return bytes([prop]) + put_varint(len(data)) + lzma.compress(
        data, format=lzma.FORMAT_RAW, filters=filt)


def best_body_blob(body):
    """The body as the engine's body writer would store it: lc 0, 1 or 3, smallest wins."""
    return min((encode_blob(body, lc, 0, 0) for lc in (1, 0, 3)), key=len)


def split_set(b, p=0, end=None):
    end = len(b) if end is None else end
    magic, p = varint(b, p)
    if magic != STREAM_SET_MAGIC:
        raise ValueError("not a stream set")
    n, p = varint(b, p)
    lens = []
    for _ in range(n):
        length, p = varint(b, p)
        lens.append(length)
    streams, starts = [], []
    for length in lens:
        starts.append(p)
        streams.append(b[p:p + length])
        p += length
    if p != end:
        raise ValueError("stream set length mismatch")
    return streams, starts


def join_set(streams):
    return (put_varint(STREAM_SET_MAGIC) + put_varint(len(streams)) +
            b''.join(put_varint(len(s)) for s in streams) + b''.join(streams))


class BlockDiff:
    """A block diff without header (methods 0, 1 and 2)."""

    def __init__(self, b):
        self.raw = b
        self.method = b[0]
        self.new_size, p = varint(b, 1)
        self.head = b[:p]
        if self.method == 0:
            lens = []
            for _ in range(3):
                v, p = varint(b, p)
                lens.append(v)
            self.diff_at = p + lens[0]
            self.control = b[p:p + lens[0]]
            self.diff = b[p + lens[0]:p + lens[0] + lens[1]]
            self.extra = b[p + lens[0] + lens[1]:p + sum(lens)]
        elif self.method == 1:
            self.control, p1, _ = read_blob(b, p)
            self.diff, p2, self.diff_props = read_blob(b, p1)
            self.extra, p3, _ = read_blob(b, p2)
            self.blobs = (b[p:p1], b[p1:p2], b[p2:p3])
        elif self.method == 2:
            body, _, self.body_props = read_blob(b, p)
            q = 0
            lens = []
            for _ in range(3):
                v, q = varint(body, q)
                lens.append(v)
            self.lens_raw = body[:q]
            self.control = body[q:q + lens[0]]
            self.diff = body[q + lens[0]:q + lens[0] + lens[1]]
            self.extra = body[q + lens[0] + lens[1]:q + sum(lens)]
        else:
            raise ValueError("unknown block diff method %d" % self.method)

    def triples(self):
        """(output position, copy, extra, old position, diff index, extra index) per triple."""
        c = self.control
        cp = dp = ep = out = old = 0
        while out < self.new_size:
            copy, cp = svarint(c, cp)
            extra, cp = svarint(c, cp)
            seek, cp = svarint(c, cp)
            yield out, copy, extra, old, dp, ep
            out += copy + extra
            dp += copy
            ep += extra
            old += copy + seek

    def rebuilt(self, diff):
        """The same diff with another difference section of the same length."""
        if self.method == 0:
            return self.raw[:self.diff_at] + diff + self.raw[self.diff_at + len(diff):]
        if self.method == 1:
            lc, lp, pb = self.diff_props or (0, 0, 0)
            return self.head + self.blobs[0] + encode_blob(diff, lc, lp, pb) + self.blobs[2]
        lc, lp, pb = self.body_props or (3, 0, 2)
        return self.head + encode_blob(self.lens_raw + self.control + diff + self.extra,
                                       lc, lp, pb)


def apply_blockdiff(old, bd):
    out = bytearray()
    for _, copy, extra, opos, dp, ep in bd.triples():
        if opos < 0 or opos + copy > len(old):
            raise ValueError("copy outside the old data")
        chunk = bytearray(old[opos:opos + copy])
        d = bd.diff[dp:dp + copy]
        for m in NONZERO.finditer(d):
            i = m.start()
            chunk[i] = (chunk[i] + d[i]) & 0xFF
        out += chunk
        out += bd.extra[ep:ep + extra]
    if len(out) != bd.new_size:
        raise ValueError("block diff output has the wrong length")
    return bytes(out)


class Patch:
    def __init__(self, b):
        self.raw = b
        p = 0
        for _ in range(5):
            _, p = varint(b, p)
        self.header = b[:p]
        self.body, _, self.body_props = read_blob(b, p)
        self.streams, _ = split_set(self.body)
        s0 = self.streams[0]
        n, q = varint(s0, 0)
        self.kinds = []
        for _ in range(n):
            k, q = varint(s0, q)
            self.kinds.append(k)
        self.regions = []
        for _ in range(n):
            off, q = varint(s0, q)
            length, q = varint(s0, q)
            self.regions.append((off, length))
        self.element = BlockDiff(self.streams[2])
        self.final = BlockDiff(self.streams[3])

    def size_with(self, element_diff=None, final_diff=None):
        streams = list(self.streams)
        if element_diff is not None:
            streams[2] = self.element.rebuilt(element_diff)
        if final_diff is not None:
            streams[3] = self.final.rebuilt(final_diff)
        return len(self.header) + len(best_body_blob(join_set(streams)))


# ---------------------------------------------------------------------------------------------
# Element sets: transformed set from the container, copy bytes of the corrected programs


def read_list(b, p):
    n, p = varint(b, p)
    out = []
    for _ in range(n):
        v, p = varint(b, p)
        out.append(v)
    return out, p


def nested_sets(outer):
    """Splits an outer stream set's streams into the nested sets: per program, for each stream,
    (offset inside the outer stream, bytes)."""
    programs = []
    pos = [0] * len(outer)
    s0 = outer[0]
    while pos[0] < len(s0):
        n, p = varint(s0, pos[0])
        lens = []
        for _ in range(n):
            v, p = varint(s0, p)
            lens.append(v)
        pos[0] = p
        prog = []
        for i in range(len(outer)):
            length = lens[i] if i < n else 0
            prog.append((pos[i], outer[i][pos[i]:pos[i] + length]))
            pos[i] += length
        programs.append(prog)
    return programs


def transformed_set(container, regions, element_offsets):
    """The transformed element set: the container's program sources (stream sets) for the
    patch's regions, nested into one set as the generator writes it."""
    b = open(container, 'rb').read()
    p = 0
    for _ in range(3):
        _, p = varint(b, p)
    payload, _, _ = read_blob(b, p)
    outer, _ = split_set(payload)
    outer_streams = [bytearray() for _ in range(10)]
    for off, _ in regions:
        source = outer[element_offsets.index(off)]
        inner, _ = split_set(source)
        n = max((i + 1 for i, s in enumerate(inner) if s), default=0)
        outer_streams[0] += put_varint(n) + b''.join(put_varint(len(inner[i])) for i in range(n))
        for i in range(n):
            outer_streams[i] += inner[i]
    return join_set([bytes(s) for s in outer_streams])


def pe_table_length(rvas):
    if not rvas:
        return 0
    rvas = sorted(rvas[:-1]) + [rvas[-1]]
    total = 0
    i = 0
    while i < len(rvas):
        page = rvas[i] & ~0xFFF
        j = i
        while j < len(rvas) and rvas[j] & ~0xFFF == page:
            j += 1
        n = j - i
        total += 8 + 2 * (n + (n & 1))
        i = j
    return total


def copy_runs(prog):
    """(index of the first copy byte, image offset, length) of each copied run of a program,
    in image order: the offsets assembly writes the copy bytes at."""
    s0 = prog[0][1]
    _, p = varint(s0, 0)  # image base
    origins, _ = read_list(s0, p)
    ops, _ = read_list(prog[1][1], 0)
    counts, _ = read_list(prog[7][1], 0)
    runs = []
    out = 0          # bytes written before any marker
    held = 0         # bytes written after the first marker
    marker = None
    rva = 0
    noted = []
    oi = ci = cb = 0
    pending = []     # runs after a marker: (copy index, held offset, length)

    def emit(length, is_copy):
        nonlocal out, held, cb
        if marker is None:
            if is_copy:
                runs.append((cb, out, length))
            out += length
        else:
            if is_copy:
                pending.append((cb, held, length))
            held += length
        if is_copy:
            cb += length

    for op in ops:
        if op == 0:
            rva = origins[oi]
            oi += 1
        elif op == 1:
            emit(counts[ci], True)
            rva += counts[ci]
            ci += 1
        elif op == 2:
            emit(1, True)
            rva += 1
        elif op == 3:
            emit(4, False)
            rva += 4
        elif op == 4:
            noted.append(rva)
            emit(4, False)
            rva += 4
        elif op in (5, 6, 7, 8):
            if marker is None:
                marker = op
            elif marker in (5, 8) and op in (6, 7):
                pass  # held-back bytes lie between a PE table and an ELF table
        elif op >= 0x1000:
            size = 2 if (op >> 12) in (1, 2) else 4
            emit(size, False)
            rva += size
        else:
            raise ValueError("unknown opcode %d" % op)
    kinds = set(op for op in ops if op in (5, 6, 7, 8))
    table_pe = pe_table_length(noted) if kinds & {5, 8} else 0
    table_elf = 8 * len(noted) if kinds & {6, 7} else 0
    # One marker: its table, then the held-back bytes. Both kinds: the PE table, the held-back
    # bytes, then the ELF table.
    lead = table_pe if table_pe or kinds & {5, 8} else table_elf
    for index, offset, length in pending:
        runs.append((index, out + lead + offset, length))
    return runs, out + table_pe + held + table_elf


# ---------------------------------------------------------------------------------------------
# Executable layouts: sections with addresses and file offsets


class Layout:
    def __init__(self, data):
        self.data = data
        self.format = None
        self.arch = None
        self.sections = []   # (name, vma, file offset, file size, executable)
        self.marks = {}      # file offset -> (group, kind); filled by the classifiers
        self.owner = {}      # file offset -> instruction it lies in, for what is not marked
        self.spans = []      # (start, end, name) of every allocated section, file bytes or not

    def add_section(self, name, vma, off, size, executable, memsize=None):
        self.sections.append((name, vma, off, size, executable))
        self.spans.append((vma, vma + (size if memsize is None else memsize), name))

    def section_of_vma(self, vma):
        for start, end, name in self.spans:
            if start and start <= vma < end:
                return name
        return 'no section'

    def finish(self):
        self.by_vma = sorted((s for s in self.sections if s[3] > 0 and s[1] != 0),
                             key=lambda s: s[1])
        self.vmas = [s[1] for s in self.by_vma]
        self.by_off = sorted((s for s in self.sections if s[3] > 0), key=lambda s: s[2])
        self.offs = [s[2] for s in self.by_off]

    def vma_to_off(self, vma):
        k = bisect.bisect_right(self.vmas, vma) - 1
        if k >= 0:
            name, start, off, size, _ = self.by_vma[k]
            if vma < start + size:
                return off + vma - start
        return None

    def section_at(self, off):
        k = bisect.bisect_right(self.offs, off) - 1
        for name, _, start, size, _ in reversed(self.by_off[max(0, k - 8):k + 1]):
            if start <= off < start + size:
                return name
        return '(headers/other)'

    def mark(self, off, length, group, kind, only=None):
        for i in range(off, off + length):
            if only is not None and i not in only:
                continue
            if i not in self.marks:
                self.marks[i] = (group, kind)

    def u(self, fmt, off):
        return struct.unpack_from(fmt, self.data, off)


def parse_layout(data):
    lay = Layout(data)
    if data[:4] == b'\x7fELF':
        parse_elf(lay)
    elif data[:2] == b'MZ':
        parse_pe(lay)
    elif data[:4] in (b'\xcf\xfa\xed\xfe', b'\xce\xfa\xed\xfe'):
        parse_macho(lay)
    else:
        raise ValueError("unknown executable format")
    lay.finish()
    return lay


def parse_elf(lay):
    d = lay.data
    lay.format = 'ELF'
    is64 = d[4] == 2
    lay.is64 = is64
    machine = lay.u('<H', 18)[0]
    lay.arch = {3: 'x86', 62: 'x86-64', 40: 'arm'}.get(machine, str(machine))
    if is64:
        e_phoff, e_shoff = lay.u('<QQ', 32)
        e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx = lay.u('<HHHHH', 54)
    else:
        e_phoff, e_shoff = lay.u('<II', 28)
        e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx = lay.u('<HHHHH', 42)
    lay.elf_shdrs = []
    for i in range(e_shnum):
        o = e_shoff + i * e_shentsize
        if is64:
            name, typ, flags, addr, off, size, link, info, align, entsize = lay.u('<IIQQQQIIQQ', o)
        else:
            name, typ, flags, addr, off, size, link, info, align, entsize = lay.u('<IIIIIIIIII', o)
        lay.elf_shdrs.append([name, typ, flags, addr, off, size, link, info, align, entsize])
    strtab = lay.elf_shdrs[e_shstrndx]
    for sh in lay.elf_shdrs:
        n = d[strtab[4] + sh[0]:d.index(b'\0', strtab[4] + sh[0])].decode('latin-1')
        sh.append(n)
        filesize = 0 if sh[1] == 8 else sh[5]  # SHT_NOBITS
        if sh[1] != 0:
            lay.add_section(n, sh[3] if sh[2] & 2 else 0, sh[4], filesize, bool(sh[2] & 4),
                            sh[5] if sh[2] & 2 else 0)
    lay.elf_header = (e_phoff, e_phentsize, e_phnum, e_shoff, e_shentsize, e_shnum)


def parse_pe(lay):
    d = lay.data
    lay.format = 'PE'
    pe = lay.u('<I', 0x3C)[0]
    machine, nsec = lay.u('<HH', pe + 4)
    optsize = lay.u('<H', pe + 20)[0]
    opt = pe + 24
    magic = lay.u('<H', opt)[0]
    lay.is64 = magic == 0x20B
    lay.arch = 'x86-64' if lay.is64 else 'x86'
    if lay.is64:
        lay.image_base = lay.u('<Q', opt + 24)[0]
        ndirs = lay.u('<I', opt + 108)[0]
        dirs_at = opt + 112
    else:
        lay.image_base = lay.u('<I', opt + 28)[0]
        ndirs = lay.u('<I', opt + 92)[0]
        dirs_at = opt + 96
    lay.pe_dirs = [lay.u('<II', dirs_at + 8 * i) for i in range(min(ndirs, 16))]
    lay.pe_dirs_at = dirs_at
    lay.pe_opt = (opt, optsize)
    sec = opt + optsize
    lay.pe_sections_at = (sec, nsec)
    for i in range(nsec):
        o = sec + 40 * i
        name = d[o:o + 8].rstrip(b'\0').decode('latin-1')
        vsize, va, rawsize, rawptr = lay.u('<IIII', o + 8)
        chars = lay.u('<I', o + 36)[0]
        lay.add_section(name, lay.image_base + va, rawptr, min(rawsize, vsize) if vsize else rawsize,
                        bool(chars & 0x20000000), max(vsize, rawsize))


def parse_macho(lay):
    d = lay.data
    lay.format = 'Mach-O'
    is64 = d[:4] == b'\xcf\xfa\xed\xfe'
    lay.is64 = is64
    cputype, _, _, ncmds, sizeofcmds = lay.u('<iiIII', 4)
    lay.arch = 'x86-64' if cputype == 0x01000007 else 'x86'
    p = 32 if is64 else 28
    lay.macho_cmds = []
    for _ in range(ncmds):
        cmd, size = lay.u('<II', p)
        lay.macho_cmds.append((cmd, p, size))
        if cmd in (0x19, 0x1):
            if cmd == 0x19:
                segname = d[p + 8:p + 24].rstrip(b'\0').decode()
                vmaddr, vmsize, fileoff, filesize = lay.u('<QQQQ', p + 24)
                nsects = lay.u('<I', p + 64)[0]
                q, ssize = p + 72, 80
            else:
                segname = d[p + 8:p + 24].rstrip(b'\0').decode()
                vmaddr, vmsize, fileoff, filesize = lay.u('<IIII', p + 24)
                nsects = lay.u('<I', p + 48)[0]
                q, ssize = p + 56, 68
            if nsects == 0 and filesize:
                lay.add_section(segname, 0, fileoff, filesize, False)
            for i in range(nsects):
                o = q + i * ssize
                sect = d[o:o + 16].rstrip(b'\0').decode()
                if cmd == 0x19:
                    addr, ssz = lay.u('<QQ', o + 32)
                    off, _, _, _, flags = lay.u('<IIIII', o + 48)
                else:
                    addr, ssz, off, _, _, _, flags = lay.u('<IIIIIII', o + 32)
                typ = flags & 0xFF
                filesz = 0 if typ in (1, 0xC, 0x12) else ssz  # zerofill kinds
                lay.add_section(segname + ',' + sect, addr, off, filesz,
                                bool(flags & 0x80000400), ssz)
        p += size


# ---------------------------------------------------------------------------------------------
# Classifiers: mark reference fields of NEW at the offsets of interest


# ULEB128 (DWARF, Mach-O tries) is the patch varint's encoding.
uleb = varint


def sleb(b, p):
    v, end = uleb(b, p)
    if b[end - 1] & 0x40:
        v -= 1 << (7 * (end - p))
    return v, end


X86_BRANCH = re.compile(r'^(j\w+|call\w?|jmp\w?|loop\w*|jrcxz|jecxz)$')
OBJDUMP_LINE = re.compile(r'^\s*([0-9a-f]+):\s((?:[0-9a-f]{2} )+)\s*(.*)$')
TARGET_COMMENT = re.compile(r'#\s*0x([0-9a-f]+)')


def classify_x86(lay, path, objdump, wanted):
    """Marks displacement fields of x86 instructions that contain a wanted offset, and notes
    the targets of RIP-relative lea (switch table bases)."""
    lea_targets = set()
    proc = subprocess.Popen([objdump, '-d', path], stdout=subprocess.PIPE, text=True,
                            errors='replace')
    delta = None
    for line in proc.stdout:
        if line.startswith('Disassembly of section'):
            delta = None
            continue
        m = OBJDUMP_LINE.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        raw = bytes.fromhex(m.group(2))
        text = m.group(3)
        n = len(raw)
        if delta is None:
            off = lay.vma_to_off(addr)
            if off is None:
                continue
            delta = off - addr
        off = addr + delta
        mnem = text.split(None, 1)[0] if text else ''
        if mnem.startswith('lea') and '(%rip)' in text:
            t = TARGET_COMMENT.search(text)
            if t:
                lea_targets.add(int(t.group(1), 16))
        hit = False
        for i in range(off, off + n):
            if i in wanted:
                hit = True
                break
        if not hit:
            continue
        for i in range(off, off + n):
            if i in wanted:
                lay.owner[i] = 'x86 ' + mnem
        if '(%rip)' in text:
            t = TARGET_COMMENT.search(text)
            if t:
                target = int(t.group(1), 16)
                disp = struct.pack('<I', (target - addr - n) & 0xFFFFFFFF)
                for p in range(1, n - 3):
                    if raw[p:p + 4] == disp and raw[p - 1] & 0xC7 == 0x05:
                        rexw = any(0x48 <= raw[k] <= 0x4F and raw[k] & 8 for k in range(p - 1))
                        form = mnem
                        if rexw and mnem in ('leaq', 'movq'):
                            form += ' (REX.W, target in %s)' % lay.section_of_vma(target)
                        lay.mark(off + p, 4, 'far', 'x86 RIP-relative ' + form, wanted)
                        break
            continue
        if X86_BRANCH.match(mnem):
            parts = text.split()
            if len(parts) >= 2 and parts[1].startswith('0x'):
                target = int(parts[1], 16)
                rel = target - addr - n
                if n >= 5 and struct.unpack('<i', raw[n - 4:])[0] == rel:
                    op = raw[-5] if raw[-5] in (0xE8, 0xE9) else raw[-6:-4]
                    what = ('call' if mnem.startswith('call') else
                            'jmp' if mnem.startswith('jmp') else
                            'jp/jnp' if mnem in ('jp', 'jnp') else 'jcc')
                    sec = lay.section_of_vma(target)
                    where = 'same section' if sec == lay.section_of_vma(addr) else 'to ' + sec
                    lay.mark(off + n - 4, 4, 'far', 'x86 rel32 %s (%s)' % (what, where), wanted)
                elif struct.unpack('<b', raw[n - 1:])[0] == rel:
                    lay.mark(off + n - 1, 1, 'local', 'x86 rel8 branch', wanted)
    proc.wait()
    return lea_targets


def classify_switch_tables(lay, lea_targets, wanted):
    """4-byte entries relative to a table base that a RIP-relative lea loads, as long as they
    lead into executable sections: GCC's switch tables."""
    execs = [(s[1], s[1] + s[3]) for s in lay.sections if s[4] and s[3]]
    starts = sorted(lea_targets)
    for k, base in enumerate(starts):
        off = lay.vma_to_off(base)
        if off is None or any(a <= base < b for a, b in execs):
            continue
        limit = starts[k + 1] if k + 1 < len(starts) else base + (1 << 20)
        a = base
        while a + 4 <= limit:
            o = lay.vma_to_off(a)
            if o is None or o + 4 > len(lay.data):
                break
            target = base + struct.unpack_from('<i', lay.data, o)[0]
            if not any(x <= target < y for x, y in execs):
                break
            lay.mark(o, 4, 'table', 'switch table entry (relative to its base)', wanted)
            a += 4


THUMB_KIND = {
    'bl': ('far', 'ARM Thumb-2 BL/BLX'), 'bw': ('far', 'ARM Thumb-2 B.W'),
    'bcw': ('local', 'ARM Thumb-2 B<c>.W'), 'bc': ('local', 'ARM Thumb B<c> (16-bit)'),
    'b': ('local', 'ARM Thumb B (16-bit)'), 'cbz': ('local', 'ARM Thumb CBZ/CBNZ'),
    'ldr': ('local', 'ARM pc-relative load offset'),
}


def classify_arm(lay, wanted):
    """Branches and literal pools of ARM code: Thumb-2 (own halfword decoder, resynchronised at
    every function start from .ARM.exidx) or ARM state (.plt, or sections whose dynamic symbols
    are even)."""
    d = lay.data
    starts = set()
    for sh in lay.elf_shdrs:
        if sh[-1] == '.ARM.exidx':
            for o in range(sh[4], sh[4] + sh[5] - 7, 8):
                w = struct.unpack_from('<I', d, o)[0]
                prel = (w & 0x7FFFFFFF) - ((w & 0x40000000) << 1)
                starts.add((sh[3] + (o - sh[4]) + prel) & ~1 & 0xFFFFFFFF)
    thumb_syms = defaultdict(lambda: [0, 0])
    for addr in dynsym_values(lay):
        for s in lay.sections:
            if s[4] and s[1] <= (addr & ~1) < s[1] + s[3]:
                thumb_syms[s[0]][addr & 1] += 1
    literal = set()
    for name, vma, off, size, ex in lay.sections:
        if not ex or not size:
            continue
        arm_state = name == '.plt' or (thumb_syms[name][0] > thumb_syms[name][1])
        if arm_state:
            for o in range(off & ~3, off + size - 3, 4):
                w = struct.unpack_from('<I', d, o)[0]
                if (w >> 25) & 7 == 5 and w >> 28 != 0xF:
                    lay.mark(o, 4, 'far', 'ARM B/BL (ARM state)', wanted)
            continue
        sync = sorted(s for s in starts if vma <= s < vma + size)
        points = [vma] + sync
        ends = sync + [vma + size]
        insns = []
        for a0, a1 in zip(points, ends):
            a = a0
            while a + 2 <= a1:
                if a in literal:
                    a += 4
                    continue
                o = off + a - vma
                hw = d[o] | d[o + 1] << 8
                if hw >> 11 in (0x1D, 0x1E, 0x1F) and a + 4 <= a1:
                    hw2 = d[o + 2] | d[o + 3] << 8
                    kind = None
                    if hw >> 11 == 0x1E and hw2 & 0x8000:
                        t = hw2 & 0xD000
                        if t in (0xD000, 0xC000):
                            kind = 'bl'
                        elif t == 0x9000:
                            kind = 'bw'
                        elif t == 0x8000 and (hw >> 6) & 0xF < 0xE:
                            kind = 'bcw'
                    elif hw & 0xFF7F == 0xF85F:  # LDR.W literal
                        imm = hw2 & 0xFFF
                        lit = ((a + 4) & ~3) + (imm if hw & 0x80 else -imm)
                        literal.add(lit)
                        kind = 'ldr'
                    insns.append((a, 4, kind))
                    a += 4
                    continue
                kind = None
                if hw & 0xF000 == 0xD000 and (hw >> 8) & 0xF < 0xE:
                    kind = 'bc'
                elif hw & 0xF800 == 0xE000:
                    kind = 'b'
                elif hw & 0xF500 == 0xB100:
                    kind = 'cbz'
                elif hw & 0xF800 == 0x4800:
                    literal.add(((a + 4) & ~3) + (hw & 0xFF) * 4)
                    kind = 'ldr'
                insns.append((a, 2, kind))
                a += 2
        for a in literal:
            if vma <= a < vma + size:
                lay.mark(off + a - vma, 4, 'far', 'ARM literal pool word (pc-relative load target)',
                         wanted)
        for a, n, kind in insns:
            if kind is None:
                continue
            o = off + a - vma
            if not any(i in wanted for i in range(o, o + n)):
                continue
            if any(a <= x < a + n for x in (a & ~3, (a & ~3) + 2) if x in literal):
                continue
            group, what = THUMB_KIND[kind]
            lay.mark(o, n, group, what, wanted)


def dynsym_values(lay):
    out = []
    for sh in lay.elf_shdrs:
        if sh[1] == 11:
            esz = 24 if lay.is64 else 16
            for o in range(sh[4], sh[4] + sh[5], esz):
                out.append(struct.unpack_from('<Q' if lay.is64 else '<I', lay.data,
                                              o + (8 if lay.is64 else 4))[0])
    return out


def read_encoded(d, p, enc, is64):
    """Offset after a DWARF EH pointer of encoding `enc` at p, and its size."""
    if enc == 0xFF:
        return p, 0
    fmt = enc & 0x0F
    if fmt == 0x00:
        n = 8 if is64 else 4
    elif fmt in (0x02, 0x0A):
        n = 2
    elif fmt in (0x03, 0x0B):
        n = 4
    elif fmt in (0x04, 0x0C):
        n = 8
    elif fmt in (0x01, 0x09):
        q = p
        while d[q] & 0x80:
            q += 1
        return q + 1, q + 1 - p
    else:
        raise ValueError("pointer encoding %x" % enc)
    return p + n, n


def classify_eh_frame(lay, off, size, vma, wanted):
    d = lay.data
    cies = {}
    p = off
    end = off + size
    while p + 4 <= end:
        length = struct.unpack_from('<I', d, p)[0]
        if length == 0:
            break
        start = p + 4
        if length == 0xFFFFFFFF:
            break
        idp = start
        cid = struct.unpack_from('<I', d, idp)[0]
        if cid == 0:  # CIE
            q = idp + 5
            aug_end = d.index(b'\0', q)
            aug = d[q:aug_end].decode('latin-1')
            q = aug_end + 1
            _, q = uleb(d, q)
            _, q = sleb(d, q)
            q = q + 1 if d[idp + 4] == 1 else uleb(d, q)[1]
            fde_enc, lsda_enc = 0, 0xFF
            if aug.startswith('z'):
                _, q = uleb(d, q)
                for ch in aug[1:]:
                    if ch == 'R':
                        fde_enc = d[q]
                        q += 1
                    elif ch == 'L':
                        lsda_enc = d[q]
                        q += 1
                    elif ch == 'P':
                        penc = d[q]
                        q2, n = read_encoded(d, q + 1, penc, lay.is64)
                        lay.mark(q + 1, n, 'table', '.eh_frame personality pointer', wanted)
                        q = q2
            cies[idp - off] = (fde_enc, lsda_enc, aug)
        else:
            cie_at = idp - off - cid
            fde_enc, lsda_enc, aug = cies.get(cie_at, (0x1B, 0xFF, 'zR'))
            lay.mark(idp, 4, 'table', '.eh_frame FDE CIE pointer', wanted)
            q, n = read_encoded(d, idp + 4, fde_enc, lay.is64)
            lay.mark(idp + 4, n, 'table', '.eh_frame FDE pc_begin', wanted)
            q, n = read_encoded(d, q, fde_enc & 0x0F, lay.is64)  # pc_range: a size
            if aug.startswith('z'):
                alen, q = uleb(d, q)
                if lsda_enc != 0xFF and alen:
                    _, n = read_encoded(d, q, lsda_enc, lay.is64)
                    lay.mark(q, n, 'table', '.eh_frame FDE LSDA pointer', wanted)
        p = start + length


def classify_elf_tables(lay, wanted):
    d = lay.data
    is64 = lay.is64
    word = 8 if is64 else 4
    wfmt = '<Q' if is64 else '<I'
    relocated = []
    for sh in lay.elf_shdrs:
        name, typ, off, size, addr = sh[-1], sh[1], sh[4], sh[5], sh[3]
        if typ == 8 or size == 0:
            continue
        if typ in (4, 9):  # RELA, REL
            esz = (24 if typ == 4 else 16) if is64 else (12 if typ == 4 else 8)
            for o in range(off, off + size - esz + 1, esz):
                r_offset = struct.unpack_from(wfmt, d, o)[0]
                relocated.append(r_offset)
                lay.mark(o, word, 'table', name + ' r_offset', wanted)
                lay.mark(o + word, word, 'table', name + ' r_info', wanted)
                if typ == 4:
                    lay.mark(o + 2 * word, word, 'table', name + ' r_addend', wanted)
        elif typ == 19 or name == '.relr.dyn':  # RELR: addresses and bitmaps of places
            lay.mark(off, size, 'table', name + ' entries', wanted)
            where = 0
            bits = 8 * word - 1
            for o in range(off, off + size - word + 1, word):
                e = struct.unpack_from(wfmt, d, o)[0]
                if e & 1 == 0:
                    relocated.append(e)
                    where = e + word
                else:
                    for i in range(bits):
                        if e >> (i + 1) & 1:
                            relocated.append(where + i * word)
                    where += bits * word
        elif typ == 11:  # DYNSYM
            esz = 24 if is64 else 16
            vo = 8 if is64 else 4
            for o in range(off, off + size - esz + 1, esz):
                lay.mark(o, 4, 'table', '.dynsym st_name (string offset)', wanted)
                lay.mark(o + vo, word, 'table', '.dynsym st_value', wanted)
        elif typ == 6:  # DYNAMIC
            ptr_tags = {3, 4, 5, 6, 7, 12, 13, 17, 23, 25, 26, 32, 0x6FFFFEF5, 0x6FFFFFF0,
                        0x6FFFFFFC, 0x6FFFFFFE}
            for o in range(off, off + size - 2 * word + 1, 2 * word):
                tag = struct.unpack_from(wfmt, d, o)[0]
                if tag in ptr_tags:
                    lay.mark(o + word, word, 'table', '.dynamic address entry', wanted)
        elif name == '.eh_frame_hdr' and size >= 12:
            enc_ptr, enc_cnt, enc_tab = d[off + 1], d[off + 2], d[off + 3]
            q, n = read_encoded(d, off + 4, enc_ptr, is64)
            lay.mark(off + 4, n, 'table', '.eh_frame_hdr eh_frame pointer', wanted)
            q, n = read_encoded(d, q, enc_cnt, is64)
            lay.mark(q, off + size - q, 'table', '.eh_frame_hdr search table', wanted)
        elif name == '.eh_frame':
            try:
                classify_eh_frame(lay, off, size, addr, wanted)
            except (ValueError, IndexError, struct.error):
                pass
        elif name == '.ARM.exidx':
            for o in range(off, off + size - 7, 8):
                lay.mark(o, 4, 'table', '.ARM.exidx function (prel31)', wanted)
                w = struct.unpack_from('<I', d, o + 4)[0]
                if w != 1 and not w & 0x80000000:
                    lay.mark(o + 4, 4, 'table', '.ARM.exidx extab pointer (prel31)', wanted)
        elif name == '.gcc_except_table':
            lay.mark(off, size, 'table', '.gcc_except_table (code offsets)', wanted)
    for r in relocated:
        o = lay.vma_to_off(r)
        if o is not None:
            lay.mark(o, word, 'table', 'relocated pointer in ' + lay.section_at(o), wanted)
    # Headers: addresses, offsets and sizes of the layout.
    e_phoff, phent, phnum, e_shoff, shent, shnum = lay.elf_header
    lay.mark(0, 64 if is64 else 52, 'headers', 'ELF file header', wanted)
    lay.mark(e_phoff, phent * phnum, 'headers', 'ELF program headers', wanted)
    lay.mark(e_shoff, shent * shnum, 'headers', 'ELF section headers', wanted)


def classify_pe_tables(lay, wanted):
    d = lay.data
    base = lay.image_base

    def off_of(rva):
        return lay.vma_to_off(base + rva)

    opt, optsize = lay.pe_opt
    sec, nsec = lay.pe_sections_at
    lay.mark(0, opt + optsize + 40 * nsec, 'headers', 'PE headers and section table', wanted)
    dirs = lay.pe_dirs
    # .pdata: three RVAs per function; their unwind data in .xdata
    if len(dirs) > 3 and dirs[3][1]:
        o = off_of(dirs[3][0])
        for e in range(o, o + dirs[3][1] - 11, 12):
            lay.mark(e, 12, 'table', '.pdata function RVAs', wanted)
            unwind = struct.unpack_from('<I', d, e + 8)[0]
            u = off_of(unwind & ~1)
            if u is None or u + 4 > len(d):
                continue
            flags = d[u] >> 3
            count = d[u + 2]
            q = u + 4 + 2 * (count + (count & 1))
            if flags & 4:
                lay.mark(q, 12, 'table', '.xdata chained function RVAs', wanted)
            elif flags & 3:
                lay.mark(q, 4, 'table', '.xdata handler RVA', wanted)
                # GCC's handler data: a count and scope records of RVAs
                if q + 8 <= len(d):
                    n = struct.unpack_from('<I', d, q + 4)[0]
                    if n < 4096:
                        lay.mark(q + 4, 4 + 16 * n, 'table', '.xdata scope table RVAs', wanted)
    # exports
    if dirs and dirs[0][1]:
        o = off_of(dirs[0][0])
        nfun, nnames, afun, anames, aord = struct.unpack_from('<IIIII', d, o + 20)
        lay.mark(o, 40, 'table', 'export directory', wanted)
        if off_of(afun) is not None:
            lay.mark(off_of(afun), 4 * nfun, 'table', 'export address table', wanted)
        if off_of(anames) is not None:
            lay.mark(off_of(anames), 4 * nnames, 'table', 'export name pointer table', wanted)
    # imports
    if len(dirs) > 1 and dirs[1][1]:
        o = off_of(dirs[1][0])
        width = 8 if lay.is64 else 4
        while o is not None and o + 20 <= len(d):
            ilt, _, _, name, iat = struct.unpack_from('<IIIII', d, o)
            if not (ilt or name or iat):
                break
            lay.mark(o, 20, 'table', 'import descriptor RVAs', wanted)
            for t in (ilt, iat):
                q = off_of(t) if t else None
                while q is not None and q + width <= len(d):
                    v = struct.unpack_from('<Q' if width == 8 else '<I', d, q)[0]
                    lay.mark(q, width, 'table', 'import lookup/address table', wanted)
                    if v == 0:
                        break
                    q += width
            o += 20
    # base relocations: the places they name hold absolute addresses
    if len(dirs) > 5 and dirs[5][1]:
        o = off_of(dirs[5][0])
        end = o + dirs[5][1]
        lay.mark(o, dirs[5][1], 'table', 'base relocation table', wanted)
        while o + 8 <= end:
            page, bsize = struct.unpack_from('<II', d, o)
            if bsize < 8:
                break
            for q in range(o + 8, o + bsize - 1, 2):
                e = struct.unpack_from('<H', d, q)[0]
                typ, rel = e >> 12, e & 0xFFF
                place = off_of(page + rel)
                if place is not None and typ in (3, 10):
                    lay.mark(place, 8 if typ == 10 else 4, 'table',
                             'absolute address (base relocation place) in ' +
                             lay.section_at(place), wanted)
            o += bsize
    for i, what in ((6, 'debug directory'), (9, 'TLS directory'), (10, 'load config')):
        if len(dirs) > i and dirs[i][1] and off_of(dirs[i][0]) is not None:
            lay.mark(off_of(dirs[i][0]), dirs[i][1], 'table', what, wanted)


def classify_macho_tables(lay, wanted):
    d = lay.data
    for cmd, p, size in lay.macho_cmds:
        if cmd == 0x2:  # LC_SYMTAB
            symoff, nsyms, stroff, strsize = struct.unpack_from('<IIII', d, p + 8)
            esz = 16 if lay.is64 else 12
            for o in range(symoff, symoff + nsyms * esz, esz):
                lay.mark(o, 4, 'table', 'symbol table n_strx (string offset)', wanted)
                lay.mark(o + 5, 1, 'table', 'symbol table n_sect', wanted)
                lay.mark(o + 8, esz - 8, 'table', 'symbol table n_value (address)', wanted)
        elif cmd == 0xB:  # LC_DYSYMTAB
            indoff, nind = struct.unpack_from('<II', d, p + 56)
            lay.mark(indoff, 4 * nind, 'table', 'indirect symbol table', wanted)
        elif cmd in (0x22, 0x80000022):  # LC_DYLD_INFO(_ONLY)
            vals = struct.unpack_from('<10I', d, p + 8)
            for (o, n), what in zip(zip(vals[0::2], vals[1::2]),
                                    ('rebase opcodes', 'bind opcodes', 'weak bind opcodes',
                                     'lazy bind opcodes', None)):
                if what:
                    lay.mark(o, n, 'table', 'dyld ' + what, wanted)
                else:
                    classify_export_trie(lay, o, n, wanted)
        elif cmd == 0x80000033:  # LC_DYLD_EXPORTS_TRIE
            o, n = struct.unpack_from('<II', d, p + 8)
            classify_export_trie(lay, o, n, wanted)
        elif cmd == 0x80000034:  # LC_DYLD_CHAINED_FIXUPS
            o, n = struct.unpack_from('<II', d, p + 8)
            lay.mark(o, n, 'table', 'dyld chained fixups', wanted)
        elif cmd == 0x26:  # LC_FUNCTION_STARTS
            o, n = struct.unpack_from('<II', d, p + 8)
            lay.mark(o, n, 'table', 'function starts (address deltas)', wanted)
        elif cmd == 0x29:  # LC_DATA_IN_CODE
            o, n = struct.unpack_from('<II', d, p + 8)
            for e in range(o, o + n, 8):
                lay.mark(e, 4, 'table', 'data-in-code entry offset', wanted)
                start, length = struct.unpack_from('<IH', d, e)
                lay.mark(start, length, 'table', 'data in code (jump table)', wanted)
        elif cmd in (0x19, 0x1):
            lay.mark(p, size, 'headers', 'load commands (addresses, offsets)', wanted)
    for name, vma, off, size, ex in lay.sections:
        sect = name.split(',')[-1]
        if sect in ('__unwind_info', '__compact_unwind'):
            lay.mark(off, size, 'table', name + ' (function offsets)', wanted)
        elif sect == '__eh_frame':
            try:
                classify_eh_frame(lay, off, size, vma, wanted)
            except (ValueError, IndexError, struct.error):
                pass
        elif sect in ('__got', '__la_symbol_ptr', '__nl_symbol_ptr', '__mod_init_func',
                      '__mod_term_func'):
            lay.mark(off, size, 'table', 'pointers in ' + name, wanted)


def classify_export_trie(lay, start, size, wanted):
    d = lay.data
    seen = set()
    todo = [start]
    while todo:
        node = todo.pop()
        if node in seen or not start <= node < start + size:
            continue
        seen.add(node)
        info, q = uleb(d, node)
        if info:
            body = q
            flags, q = uleb(d, q)
            a = q
            _, q = uleb(d, q)
            lay.mark(a, q - a, 'table', 'export trie address', wanted)
            q = body + info
        nchild = d[q]
        q += 1
        for _ in range(nchild):
            q = d.index(b'\0', q) + 1
            a = q
            child, q = uleb(d, q)
            lay.mark(a, q - a, 'table', 'export trie child offset', wanted)
            todo.append(start + child)


# ---------------------------------------------------------------------------------------------
# Per pair


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def element_offsets(dp, path):
    out = run([dp, 'info', path], capture_output=True, text=True).stdout.split('\n')
    offs = []
    for line in out:
        m = re.match(r'(\w+) (\d+) at (\d+)', line)
        if m and m.group(1) != 'UNKNOWN':
            offs.append((int(m.group(3)), int(m.group(2))))
    return offs


def size_of(path):
    return os.path.getsize(path)


def analyse(args, old, new, label, work):
    dp = args.deltapatch
    patch_path = os.path.join(work, label + '.patch')
    bsd_path = os.path.join(work, label + '.bsdiff')
    if not os.path.exists(patch_path):
        run([dp, 'gen', old, new, patch_path])
    if not os.path.exists(bsd_path):
        run([args.bsdiff, old, new, bsd_path])
    bsd = size_of(bsd_path)
    patch = Patch(open(patch_path, 'rb').read())
    new_data = open(new, 'rb').read()
    res = {'pair': label, 'patch': len(patch.raw), 'bsdiff': bsd,
           'element_method': patch.element.method, 'final_method': patch.final.method}

    # element diff: output position -> NEW offset for copy bytes of the corrected programs
    el = patch.element
    pos_to_file = None
    if patch.regions:
        cont = os.path.join(work, label + '.old-container')
        run([dp, 'pack', old, cont], capture_output=True)
        old_elements = [o for o, _ in element_offsets(dp, old)]
        new_elements = element_offsets(dp, new)
        transformed = transformed_set(cont, patch.regions, old_elements)
        corrected = apply_blockdiff(transformed, el)
        outer, starts = split_set(corrected)
        s2 = starts[2]
        maps = []  # (corrected position, NEW offset, length), sorted by position
        for prog in nested_sets(outer):
            runs, length = copy_runs(prog)
            base2, raw2 = prog[2]
            n, first = varint(raw2, 0)
            copy = raw2[first:]
            chosen = None
            for eoff, elen in new_elements:
                if all(new_data[eoff + o:eoff + o + k] == copy[i:i + k]
                       for i, o, k in runs[:200]):
                    chosen = eoff
                    break
            if chosen is None:
                raise RuntimeError("corrected program does not match NEW")
            for i, o, k in runs:
                if new_data[chosen + o:chosen + o + k] != copy[i:i + k]:
                    raise RuntimeError("copy bytes differ from NEW at %d" % (chosen + o))
                maps.append((s2 + base2 + first + i, chosen + o, k))
        maps.sort()
        map_pos = [m[0] for m in maps]

        def pos_to_file(pos):
            k = bisect.bisect_right(map_pos, pos) - 1
            if k >= 0 and pos < maps[k][0] + maps[k][2]:
                return maps[k][1] + pos - maps[k][0]
            return None
        stream_starts = starts

    # non-zero difference bytes and extra bytes, by NEW offset
    el_nz = []      # (diff index, NEW offset or None, stream of the element set)
    el_extra = []   # NEW offsets of inserted copy bytes
    el_other = Counter()
    for out, copy, extra, _, dpos, _ in el.triples():
        seg = el.diff[dpos:dpos + copy]
        for m in NONZERO.finditer(seg):
            f = pos_to_file(out + m.start()) if pos_to_file else None
            if f is None:
                s = bisect.bisect_right(stream_starts, out + m.start()) - 1 if pos_to_file else -1
                el_other['element stream %d' % s if s >= 0 else 'element set header'] += 1
            el_nz.append((dpos + m.start(), f))
        if pos_to_file and extra:
            for i in range(out + copy, out + copy + extra):
                f = pos_to_file(i)
                if f is not None:
                    el_extra.append(f)
    fi = patch.final
    fi_nz = []
    fi_extra = 0
    for out, copy, extra, _, dpos, _ in fi.triples():
        seg = fi.diff[dpos:dpos + copy]
        for m in NONZERO.finditer(seg):
            fi_nz.append((dpos + m.start(), out + m.start()))
        fi_extra += extra

    wanted = set(f for _, f in el_nz if f is not None) | set(f for _, f in fi_nz)
    wanted_extra = set(el_extra)
    lay = parse_layout(new_data)
    both = wanted | wanted_extra
    if lay.arch in ('x86', 'x86-64'):
        leas = classify_x86(lay, new, args.objdump, both)
        classify_switch_tables(lay, leas, both)
    elif lay.arch == 'arm':
        classify_arm(lay, both)
    if lay.format == 'ELF':
        classify_elf_tables(lay, both)
    elif lay.format == 'PE':
        classify_pe_tables(lay, both)
    else:
        classify_macho_tables(lay, both)

    def group_of(f):
        return lay.marks.get(f, (None, None))

    kinds = Counter()
    groups = Counter()
    other_sections = Counter()
    other_insns = Counter()
    for where, items in (('element', el_nz), ('final', fi_nz)):
        for _, f in items:
            if f is None:
                continue
            g, k = group_of(f)
            if g:
                kinds[(g, k, where)] += 1
                groups[(g, where)] += 1
            else:
                other_sections[(lay.section_at(f), where)] += 1
                if f in lay.owner:
                    other_insns[(lay.owner[f], where)] += 1
    extra_kinds = Counter(group_of(f)[0] for f in el_extra)
    res.update({
        'element_nonzero': len(el_nz), 'final_nonzero': len(fi_nz),
        'element_nonzero_outside_copy_bytes': dict(el_other),
        'element_extra_copy_bytes': len(el_extra),
        'element_extra_in_references': {g: n for g, n in extra_kinds.items() if g},
        'final_extra': fi_extra,
        'groups': {'%s/%s' % k: v for k, v in groups.items()},
        'kinds': sorted(([g, k, w, n] for (g, k, w), n in kinds.items()),
                        key=lambda x: -x[3]),
        'unattributed_by_section': sorted(([s, w, n] for (s, w), n in other_sections.items()),
                                          key=lambda x: -x[2])[:12],
        'unattributed_in_instructions': sorted(
            ([s, w, n] for (s, w), n in other_insns.items()), key=lambda x: -x[2])[:12],
    })

    # zeroing experiments
    res['recompressed'] = patch.size_with()
    scenarios = {'far': {'far'}, 'table': {'table'}, 'leftover': {'far', 'table'},
                 'local': {'local'}, 'headers': {'headers'},
                 'all references': {'far', 'table', 'local', 'headers'}}
    res['zeroed'] = {}
    for name, sel in scenarios.items():
        ed = bytearray(el.diff)
        fd = bytearray(fi.diff)
        for i, f in el_nz:
            if f is not None and group_of(f)[0] in sel:
                ed[i] = 0
        for i, f in fi_nz:
            if group_of(f)[0] in sel:
                fd[i] = 0
        res['zeroed'][name] = patch.size_with(bytes(ed), bytes(fd))

    # regenerate from a NEW whose leftover references keep the bytes they are diffed against
    if args.regenerate:
        neutral = bytearray(new_data)
        done = set()
        # Tables the parsers read (32-bit relocation tables, PE base relocations) stay as
        # they are, so that NEW parses into the same program.
        def neutralisable(f):
            g, k = group_of(f)
            if g not in ('far', 'table'):
                return False
            if k.startswith('base relocation') or (not lay.is64 and k.startswith('.rel')):
                return False
            return True
        for i, f in el_nz:
            if f is not None and neutralisable(f):
                neutral[f] = (neutral[f] - el.diff[i]) & 0xFF
                done.add(f)
        for i, f in fi_nz:
            if f not in done and neutralisable(f):
                neutral[f] = (neutral[f] - fi.diff[i]) & 0xFF
        npath = os.path.join(work, label + '.neutral')
        ppath = os.path.join(work, label + '.neutral.patch')
        open(npath, 'wb').write(neutral)
        run([dp, 'gen', old, npath, ppath])
        res['regenerated'] = size_of(ppath)
        # Displacements a parser reads (to decide whether a target qualifies) may now parse
        # differently; then the regenerated patch measures another program.
        other = Patch(open(ppath, 'rb').read())
        if patch.regions and other.regions == patch.regions:
            theirs, _ = split_set(apply_blockdiff(transformed, other.element))
            ours = Counter(v for p in nested_sets(outer) for v in read_list(p[1][1], 0)[0])
            their = Counter(v for p in nested_sets(theirs) for v in read_list(p[1][1], 0)[0])
            if theirs[1] != outer[1] or theirs[7] != outer[7]:
                res['regenerated_parses_differently'] = [
                    sum(ours.values()), sum(((ours - their) + (their - ours)).values())]
    return res


def report(r):
    b = r['bsdiff']
    lines = ['## %s' % r['pair'], '']
    lines.append('patch %d bytes (recompressed here: %d), bsdiff %d, ratio %.3f; element diff '
                 'method %d, final diff method %d' % (r['patch'], r['recompressed'], b,
                                                       r['patch'] / b, r['element_method'],
                                                       r['final_method']))
    lines.append('non-zero difference bytes: element %d, final %d; extra (inserted) bytes: '
                 'element copy bytes %d (in references: %s), final %d' %
                 (r['element_nonzero'], r['final_nonzero'], r['element_extra_copy_bytes'],
                  r['element_extra_in_references'] or 0, r['final_extra']))
    if r['element_nonzero_outside_copy_bytes']:
        lines.append('element non-zero bytes outside copy bytes: %s' %
                     r['element_nonzero_outside_copy_bytes'])
    lines.append('')
    lines.append('| zeroed | bytes attributed (element + final) | patch bytes | saved | ratio |')
    lines.append('|---|---:|---:|---:|---:|')
    g = r['groups']
    lines.append('| nothing | 0 | %d | 0 | %.3f |' % (r['recompressed'], r['recompressed'] / b))
    sel = {'far': ['far'], 'table': ['table'], 'leftover': ['far', 'table'], 'local': ['local'],
           'headers': ['headers'], 'all references': ['far', 'table', 'local', 'headers']}
    for name, size in r['zeroed'].items():
        n = sum(g.get('%s/%s' % (x, w), 0) for x in sel[name] for w in ('element', 'final'))
        lines.append('| %s | %d | %d | %d | %.3f |' % (name, n, size, r['recompressed'] - size,
                                                      size / b))
    if 'regenerated' in r:
        lines.append('')
        lines.append('regenerated from NEW with the leftover references kept as in OLD: '
                     '%d bytes, ratio %.3f' % (r['regenerated'], r['regenerated'] / b))
        if 'regenerated_parses_differently' in r:
            total, changed = r['regenerated_parses_differently']
            if changed:
                lines.append('(that NEW parses differently: %d of %d opcodes not matched%s)' % (
                    changed, total, '; not comparable' if changed > total // 100 else ''))
            else:
                lines.append('(that NEW parses into the same opcodes, some in another order)')
    lines.append('')
    lines.append('| group | kind | diff | non-zero bytes |')
    lines.append('|---|---|---|---:|')
    for grp, kind, where, n in r['kinds']:
        lines.append('| %s | %s | %s | %d |' % (grp, kind, where, n))
    lines.append('')
    lines.append('not attributed (by section): ' + ', '.join(
        '%s %s %d' % (s, w, n) for s, w, n in r['unattributed_by_section']))
    if r['unattributed_in_instructions']:
        lines.append('not attributed, other bytes of instructions: ' + ', '.join(
            '%s %s %d' % (s, w, n) for s, w, n in r['unattributed_in_instructions']))
    return '\n'.join(lines) + '\n'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('deltapatch')
    ap.add_argument('files', nargs='+', metavar='OLD NEW')
    ap.add_argument('--work', help='directory for patches and intermediate files (kept)')
    ap.add_argument('--objdump', default='llvm-objdump-14')
    ap.add_argument('--bsdiff', default='bsdiff')
    ap.add_argument('--no-regenerate', dest='regenerate', action='store_false')
    ap.add_argument('--json', help='also write the results as JSON to this file')
    args = ap.parse_args()
    if len(args.files) % 2:
        ap.error('files come in OLD NEW pairs')
    for tool in (args.objdump, args.bsdiff):
        if shutil.which(tool) is None:
            ap.error('%s not found' % tool)
    work = args.work or tempfile.mkdtemp(prefix='leftover-references.')
    os.makedirs(work, exist_ok=True)
    results = []
    for old, new in zip(args.files[0::2], args.files[1::2]):
        label = os.path.splitext(os.path.basename(new))[0]
        r = analyse(args, old, new, label, work)
        results.append(r)
        sys.stdout.write(report(r) + '\n')
        sys.stdout.flush()
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)
    if not args.work:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
