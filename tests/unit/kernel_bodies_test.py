"""Every body of the catalogue, as the templates hold it, against the
instruction list its report cell calls for.

The dump tool prints the body bytes of every measured cell and the addresses
the bodies refer to; objdump disassembles each body; the expected lists are
generated here from the body patterns, independently of the assembler source.

The same bodies serve the 32-bit and the 64-bit program; WIDTH (i386 or
x86_64) says which one the dump tool belongs to. In 64-bit code every absolute
memory operand takes a SIB byte (one byte more per instruction) and INC r32
its two-byte form, and nothing may be RIP-relative, since the copies run
elsewhere.

Usage: kernel_bodies_test.py DUMP_TOOL WIDTH [unittest options]
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

DUMP_TOOL = None
WIDE = False  # the 64-bit program

I128 = ["MOVDQA", "MOVDQU", "PSHUFD", "PMULLW", "POR", "PMADDWD", "PUNPCKLQDQ"]
SPFP = ["MOVAPS", "MOVUPS", "SHUFPS", "MULPS", "DIVPS", "MOVHLPS", "MOVLHPS"]
SSE3 = ["haddps", "movsldup", "addsubps"]
SSSE3 = ["phaddd", "pabsb", "pmulhrsw", "pshufb", "psignb", "palignr"]
INTEGER = {"IMUL": "imul", "add": "add", "addc": "adc"}
GP4 = ["eax", "ebx", "ecx", "edx"]
MARKER = "0x12345678"


def with_imm(text, imm):
    return text if imm is None else "%s,%s" % (text, imm)


class Patterns:
    """The instruction lists of the body patterns, in objdump's Intel syntax."""

    def __init__(self, addresses):
        self.load = addresses["load_area"]
        self.store = addresses["store_area"]

    def load_slot(self, k):
        return "XMMWORD PTR ds:0x%x" % (self.load + 16 * k)

    def store_slot(self, k):
        return "XMMWORD PTR ds:0x%x" % (self.store + 16 * k)

    def store_word0(self):
        return "DWORD PTR ds:0x%x" % self.store

    @staticmethod
    def chain8(op, imm=None):
        return [with_imm("%s xmm%d,xmm%d" % (op, d, (d - 1) % 8), imm) for d in range(8)]

    @staticmethod
    def pairs8(op, imm=None):
        return [with_imm("%s xmm%d,xmm%d" % (op, d, d + 1), imm) for d in (0, 2, 4, 6)] * 2

    def roundtrip8(self, move):
        body = []
        for r in range(4):
            body += ["%s xmm%d,%s" % (move, r, self.load_slot(0)),
                     "%s %s,xmm%d" % (move, self.load_slot(0), r)]
        return body

    def loads8(self, op):
        return ["%s xmm%d,%s" % (op, r, self.load_slot(k))
                for r, k in enumerate([0, 1, 2, 3, 0, 0, 0, 0])]

    def slot0_loads8(self, op, imm):
        return ["%s xmm%d,%s,%s" % (op, r, self.load_slot(0), imm) for r in range(8)]

    def stores8(self, move):
        return ["%s %s,xmm%d" % (move, self.store_slot(k), k) for k in range(8)]

    @staticmethod
    def int_chain8(op):
        return ["%s %s,%s" % (op, d, s)
                for d, s in [("eax", "edx"), ("ebx", "eax"), ("ecx", "ebx"), ("edx", "ecx")]] * 2

    @staticmethod
    def int_ebp8(op):
        return ["%s %s,ebp" % (op, r) for r in GP4] * 2

    @staticmethod
    def int_imm8(op):
        if op == "imul":
            return ["imul %s,%s,%s" % (r, r, MARKER) for r in GP4] * 2
        return ["%s %s,%s" % (op, r, MARKER) for r in GP4] * 2

    def int_mem8(self, op):
        return ["%s %s,%s" % (op, r, self.store_word0()) for r in GP4] * 2

    @staticmethod
    def imul_mulps16():
        body = []
        for x, r in zip((0, 2, 4, 6), GP4):
            body += ["mulps xmm%d,xmm%d" % (x, x + 1), "imul %s,ebp" % r]
        return body * 2

    @staticmethod
    def add_or16():
        return ["add eax,ebx", "or ecx,edx", "add esi,edi", "or ebp,esp"] * 4

    # The JE targets are printed as offsets into the body: 4 past each JE's end.
    @staticmethod
    def cmp_je8():
        body = []
        for k in range(8):
            je_at = 9 * k + 3
            body += ["cmp ebp,0x%x" % k, "je 0x%x" % (je_at + 6 + 4)]
        return body

    @staticmethod
    def inc_cmp_je8():
        body = []
        group, inc = (11, 2) if WIDE else (10, 1)
        for k in range(8):
            je_at = group * k + inc + 3
            body += ["inc ebp", "cmp ebp,0x0", "je 0x%x" % (je_at + 6 + 4)]
        return body


def expected_catalogue(addresses):
    """(section, row, column) -> (pattern, instruction list, body size in bytes)."""
    p = Patterns(addresses)
    cells = {}

    def put(section, row, column, pattern, body, size):
        if WIDE:
            # A SIB byte per absolute memory operand, two bytes per INC r32.
            size += sum(1 for text in body if "PTR ds:" in text)
            size += sum(1 for text in body if text.startswith("inc "))
        cells[(section, row, column)] = (pattern, body, size)

    # XMM i128: 32-byte register bodies, 40 with the PSHUFD immediate; 64-byte
    # memory bodies, 72 for the memory PSHUFD.
    for section, reg_pattern in (("xmm_i128_latency", "chain8"), ("xmm_i128_throughput", "pairs8")):
        for column in I128:
            op = column.lower()
            imm = "0xe4" if op == "pshufd" else None
            put(section, "Reg<-Reg", column, reg_pattern, getattr(p, reg_pattern)(op, imm),
                40 if imm else 32)
    for column in ("MOVDQA", "MOVDQU"):
        put("xmm_i128_latency", "Mem<-Reg<-Mem", column, "roundtrip8", p.roundtrip8(column.lower()), 64)
        put("xmm_i128_throughput", "Mem<-Reg", column, "stores8", p.stores8(column.lower()), 64)
    for column in I128:
        op = column.lower()
        if op == "pshufd":
            put("xmm_i128_throughput", "Mem<-Reg<-Mem", column, "slot0", p.slot0_loads8(op, "0x0"), 72)
        else:
            put("xmm_i128_throughput", "Mem<-Reg<-Mem", column, "loads8", p.loads8(op), 64)

    # XMM SPFP: 24-byte register bodies, 32 with the SHUFPS immediate; 56-byte
    # memory bodies, 64 for the memory SHUFPS.
    for section, reg_pattern in (("xmm_spfp_latency", "chain8"), ("xmm_spfp_throughput", "pairs8")):
        for column in SPFP:
            op = column.lower()
            imm = "0xe4" if op == "shufps" else None
            put(section, "Reg<-Reg", column, reg_pattern, getattr(p, reg_pattern)(op, imm),
                32 if imm else 24)
    for column in ("MOVAPS", "MOVUPS"):
        put("xmm_spfp_latency", "Mem<-Reg<-Mem", column, "roundtrip8", p.roundtrip8(column.lower()), 56)
        put("xmm_spfp_throughput", "Mem<-Reg", column, "stores8", p.stores8(column.lower()), 56)
    for column in ("MOVAPS", "MOVUPS", "SHUFPS", "MULPS", "DIVPS"):
        op = column.lower()
        if op == "shufps":
            put("xmm_spfp_throughput", "Reg<-Mem", column, "slot0", p.slot0_loads8(op, "0x0"), 64)
        else:
            put("xmm_spfp_throughput", "Reg<-Mem", column, "loads8", p.loads8(op), 56)

    # SSE2, SSE3, SSSE3: 4-byte instructions (32), the 66 0F 38 forms (40),
    # PALIGNR with its immediate (48).
    groups = (("sse2", ["MULPD"], 32), ("sse3", SSE3, 32), ("sse4", SSSE3, 40))
    for group, columns, size in groups:
        for kind, pattern in (("latency", "chain8"), ("throughput", "pairs8")):
            for column in columns:
                op = column.lower()
                imm = "0xe4" if op == "palignr" else None
                put("%s_%s" % (group, kind), "Reg<-Reg", column, pattern,
                    getattr(p, pattern)(op, imm), 48 if imm else size)

    reg_size = {"imul": 24, "add": 16, "adc": 16}
    imm_size = {"imul": 48, "add": 46, "adc": 46}
    mem_size = {"imul": 56, "add": 48, "adc": 48}
    for column, op in INTEGER.items():
        put("integer_latency", "Reg<-Reg", column, "int_chain8", p.int_chain8(op), reg_size[op])
        put("integer_throughput", "Reg<-Reg", column, "int_ebp8", p.int_ebp8(op), reg_size[op])
        put("integer_throughput", "Reg<-Imm", column, "int_imm8", p.int_imm8(op), imm_size[op])
        put("integer_throughput", "Reg<-mem", column, "int_mem8", p.int_mem8(op), mem_size[op])
    put("integer_sse_throughput", "Reg<-Reg", "IMUL+mulps", "mixed", p.imul_mulps16(), 48)
    put("integer_sse_throughput", "Reg<-Reg", "add+or", "mixed", p.add_or16(), 32)
    put("branch", "CMP + Jnz(nT)", "CMP+JE", "branch", p.cmp_je8(), 72)
    put("branch", "CMP + Jnz(nT)", "INC+CMP+JE", "branch", p.inc_cmp_je8(), 80)
    return cells


OBJDUMP_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")


def disassemble(body):
    """[(offset, bytes, instruction text)] as the system's objdump reads the body."""
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(body)
        path = f.name
    try:
        out = subprocess.run(
            ["objdump", "-D", "-b", "binary", "-m", "i386:x86-64" if WIDE else "i386", "-M", "intel",
             "--insn-width=16", path],
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    listing = []
    for line in out.splitlines():
        m = OBJDUMP_LINE.match(line)
        if m:
            listing.append((int(m.group(1), 16), bytes.fromhex(m.group(2)), " ".join(m.group(3).split())))
    return listing


def operands(text):
    return text.split(" ", 1)[1].split(",")


class KernelBodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([DUMP_TOOL], check=True, capture_output=True, text=True).stdout
        cls.addresses = {}
        cls.bodies = {}
        cls.tail = None
        for line in out.splitlines():
            kind, rest = line.split(" ", 1)
            if kind == "tail":
                cls.tail = bytes.fromhex(rest)
            elif kind == "address":
                name, value = rest.split(" ")
                cls.addresses[name] = int(value, 16)
            else:
                section, row, column, body = rest.split("\t")
                cls.bodies[(section, row, column)] = bytes.fromhex(body)
        cls.expected = expected_catalogue(cls.addresses)
        cls.listings = {key: disassemble(body) for key, body in cls.bodies.items()}

    def test_catalogue_has_the_84_cells(self):
        self.assertEqual(len(self.bodies), 84)
        self.assertEqual(sorted(self.bodies), sorted(self.expected))

    def test_loop_tail_is_absolute_dec_je_indirect_jmp_ret(self):
        # FF 0D and FF 25 address RIP-relative in 64-bit mode: the tail must
        # take the SIB form there, and its JMP must read a 64-bit pointer.
        listing = disassemble(self.tail)
        ret_at = listing[-1][0]
        self.assertEqual([text for _, _, text in listing], [
            "dec DWORD PTR ds:0x%x" % self.addresses["loop_counter"],
            "je 0x%x" % ret_at,
            "jmp %s PTR ds:0x%x" % ("QWORD" if WIDE else "DWORD", self.addresses["code_buffer"]),
            "ret"])
        self.assertEqual(len(self.tail), 17 if WIDE else 15)

    def test_no_body_addresses_relative_to_rip(self):
        for key, listing in self.listings.items():
            with self.subTest(cell=" / ".join(key)):
                self.assertFalse([text for _, _, text in listing if "rip" in text])

    def test_operand_areas_are_16_byte_aligned(self):
        self.assertEqual(self.addresses["load_area"] % 16, 0)
        self.assertEqual(self.addresses["store_area"] % 16, 0)

    def test_every_body_is_its_instruction_list(self):
        for key, (_, instructions, size) in self.expected.items():
            with self.subTest(cell=" / ".join(key)):
                body = self.bodies[key]
                self.assertEqual([text for _, _, text in self.listings[key]], instructions)
                self.assertEqual(len(body), size)

    def test_chain8_ring_closes(self):
        for key, (pattern, _, _) in self.expected.items():
            if pattern != "chain8":
                continue
            with self.subTest(cell=" / ".join(key)):
                listing = self.listings[key]
                self.assertEqual(operands(listing[0][2])[1], "xmm7")
                for before, after in zip(listing, listing[1:]):
                    self.assertEqual(operands(after[2])[1], operands(before[2])[0])
                self.assertEqual(operands(listing[-1][2])[0], "xmm7")

    def test_pairs8_sources_are_never_written(self):
        for key, (pattern, _, _) in self.expected.items():
            if pattern != "pairs8" and key[2] != "IMUL+mulps":
                continue
            with self.subTest(cell=" / ".join(key)):
                written = {operands(text)[0] for _, _, text in self.listings[key]}
                self.assertFalse(written & {"xmm1", "xmm3", "xmm5", "xmm7"}, written)

    def test_ssse3_instructions_take_the_66_prefixed_128_bit_form(self):
        for key in self.expected:
            if not key[0].startswith("sse4_"):
                continue
            with self.subTest(cell=" / ".join(key)):
                for _, code, _ in self.listings[key]:
                    self.assertIn(code[:3], (b"\x66\x0f\x38", b"\x66\x0f\x3a"))

    def test_branches_take_the_near_form_with_displacement_4(self):
        for column in ("CMP+JE", "INC+CMP+JE"):
            with self.subTest(column=column):
                jumps = [code for _, code, text in self.listings[("branch", "CMP + Jnz(nT)", column)]
                         if text.startswith("je ")]
                self.assertEqual(jumps, [bytes.fromhex("0f8404000000")] * 8)


if __name__ == "__main__":
    DUMP_TOOL = sys.argv.pop(1)
    WIDE = {"i386": False, "x86_64": True}[sys.argv.pop(1)]
    unittest.main()
