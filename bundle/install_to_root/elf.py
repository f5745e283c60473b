"""An ELF file read as the device's loader reads it: 32- or 64-bit, either
byte order, from its program headers (the dynamic segment) when it has no
sections; anything it cannot parse is Refused, never skipped."""
import bisect
import re
import struct

from .common import pending_signal, Refused, shown


class Elf:
    """What the dynamic linker reads of an ELF file, 32- or 64-bit, of
    either byte order: its class, machine and byte order, its interpreter,
    the libraries it needs, the symbols it imports (undefined, not weak)
    with the version each asks for, and the symbols it defines with their
    versions. Read as the loader reads it, from the program headers and the
    dynamic segment, so a file without section headers is read the same.
    Elf.of gives None for a file that is not ELF at all, and refuses one
    that begins as ELF but cannot be read so."""

    PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
    DT_NEEDED, DT_PLTRELSZ, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_STRSZ = \
        1, 2, 4, 5, 6, 7, 8, 10
    DT_REL, DT_RELSZ, DT_PLTREL, DT_JMPREL = 17, 18, 20, 23
    DT_GNU_HASH, DT_VERSYM, DT_VERDEF, DT_VERDEFNUM, DT_VERNEED, DT_VERNEEDNUM = \
        0x6ffffef5, 0x6ffffff0, 0x6ffffffc, 0x6ffffffd, 0x6ffffffe, 0x6fffffff
    STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 1, 2, 10
    # Symbols read between looks for a signal that has come.
    SIGNAL_EVERY = 4096
    # No toolchain's name is longer; a longer one would make each of the
    # symbols that point into it cost as much.
    MAX_NAME = 4096

    @classmethod
    def of(cls, data, name):
        if data[:4] != b"\x7fELF":
            return None
        try:
            return cls(data)
        except (struct.error, IndexError, ValueError, KeyError, TypeError) as error:
            raise Refused(f"{shown(name)} cannot be read as an ELF file "
                          f"({error or type(error).__name__})") from None

    def __init__(self, data):
        self.data = data
        if data[4] not in (1, 2) or data[5] not in (1, 2):
            raise ValueError("neither 32- nor 64-bit, or of no byte order")
        self.wide = data[4] == 2
        self.order = "<" if data[5] == 1 else ">"
        o, word = self.order, "Q" if self.wide else "I"
        self.machine, = struct.unpack_from(o + "H", data, 18)
        (self.flags,) = struct.unpack_from(o + "I", data, 48 if self.wide else 36)
        phoff, = struct.unpack_from(o + word, data, 32 if self.wide else 28)
        phentsize, phnum = struct.unpack_from(o + "HH", data, 54 if self.wide else 42)
        self.interpreter, self.needed = None, []
        self.imports, self.defines, self.defined_versions = set(), {}, set()
        self.loads, dynamic = [], None
        for i in range(phnum):
            at = phoff + i * phentsize
            if self.wide:
                p_type, _, offset, vaddr, _, filesz = struct.unpack_from(o + "IIQQQQ", data, at)
            else:
                p_type, offset, vaddr, _, filesz = struct.unpack_from(o + "IIIII", data, at)
            if offset + filesz > len(data):
                raise ValueError("a segment beyond the end of the file")
            if p_type == self.PT_INTERP:
                self.interpreter = data[offset:offset + filesz].split(b"\0")[0].decode()
            elif p_type == self.PT_LOAD:
                self.loads.append((vaddr, offset, filesz))
            elif p_type == self.PT_DYNAMIC:
                dynamic = (offset, filesz)
        if dynamic is not None:
            self.read_dynamic(*dynamic)

    def at(self, address):
        """The file offset of a virtual address, through the loaded segments."""
        for vaddr, offset, filesz in self.loads:
            if vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        raise ValueError(f"address {address:#x} in no loaded segment")

    def read_dynamic(self, offset, size):
        o, data = self.order, self.data
        entry = "qQ" if self.wide else "iI"
        step = struct.calcsize(o + entry)
        tags, needed = {}, []
        for at in range(offset, offset + size - step + 1, step):
            tag, value = struct.unpack_from(o + entry, data, at)
            if tag == 0:
                break
            if tag == self.DT_NEEDED:
                needed.append(value)
            else:
                tags[tag] = value
        if self.DT_STRTAB not in tags:
            if needed:
                raise ValueError("libraries named without a string table")
            return
        start = self.at(tags[self.DT_STRTAB])
        strings = data[start:start + tags.get(self.DT_STRSZ, len(data) - start)]
        # Each string read by a search among the ends found once: linear in
        # the table's size, whatever the symbols point into.
        ends = [match.start() for match in re.finditer(b"\0", strings)]

        def string(at):
            end = bisect.bisect_left(ends, at)
            if at >= len(strings) or end == len(ends):
                raise ValueError(f"string offset {at} outside the string table")
            if ends[end] - at > self.MAX_NAME:
                raise ValueError(f"a name of more than {self.MAX_NAME} bytes")
            return strings[at:ends[end]].decode("utf-8", "replace")

        self.needed = [string(value) for value in needed]
        versions = self.read_versions(tags, string)
        if self.DT_SYMTAB not in tags:
            return
        # A GNU hash table hashes only the symbols a file exports: a program's
        # imports, which its relocations name, lie outside its count.
        count = max(self.symbol_count(tags), self.relocated_count(tags))
        symbols = self.at(tags[self.DT_SYMTAB])
        versym = self.at(tags[self.DT_VERSYM]) if self.DT_VERSYM in tags else None
        layout, size = ("IBBHQQ", 24) if self.wide else ("IIIBBH", 16)
        if symbols + count * size > len(data):
            raise ValueError(f"{count} dynamic symbols beyond the end of the file")
        for i in range(1, count):
            if i % self.SIGNAL_EVERY == 0:
                pending_signal()
            fields = struct.unpack_from(o + layout, data, symbols + i * size)
            name, info, shndx = (fields[0], fields[1], fields[3]) if self.wide else \
                (fields[0], fields[3], fields[5])
            binding = info >> 4
            index = struct.unpack_from(o + "H", data, versym + 2 * i)[0] & 0x7fff \
                if versym is not None else 0
            version = versions.get(index)
            if shndx == 0 and binding == self.STB_GLOBAL:
                self.imports.add((string(name), version))
            elif shndx != 0 and binding in (self.STB_GLOBAL, self.STB_WEAK, self.STB_GNU_UNIQUE):
                self.defines.setdefault(string(name), set()).add(version)

    def read_versions(self, tags, string):
        """Each version index the file uses, with its name: those it needs
        from others (DT_VERNEED) and those it defines (DT_VERDEF), but its
        base, which is the file's own name."""
        o, data, versions = self.order, self.data, {}
        at = self.at(tags[self.DT_VERNEED]) if self.DT_VERNEED in tags else None
        for _ in self.entries(tags.get(self.DT_VERNEEDNUM, 0)):
            pending_signal()
            _, count, _, aux, following = struct.unpack_from(o + "HHIII", data, at)
            here = at + aux
            for _ in self.entries(count):
                _, _, index, name, next_aux = struct.unpack_from(o + "IHHII", data, here)
                versions[index & 0x7fff] = string(name)
                if not next_aux:
                    break
                here += next_aux
            if not following:  # the last, whatever the count says, as the loader reads it
                break
            at += following
        at = self.at(tags[self.DT_VERDEF]) if self.DT_VERDEF in tags else None
        for _ in self.entries(tags.get(self.DT_VERDEFNUM, 0)):
            pending_signal()
            _, flags, index, count, _, aux, following = struct.unpack_from(o + "HHHHIII", data, at)
            if count and not flags & 1:  # VER_FLG_BASE: the file's own name
                versions[index & 0x7fff] = string(struct.unpack_from(o + "I", data, at + aux)[0])
                self.defined_versions.add(versions[index & 0x7fff])
            if not following:
                break
            at += following
        return versions

    def entries(self, count):
        """The numbers of a chain of COUNT entries of at least 8 bytes each,
        which the loader follows until an entry says it is the last: a
        chain that goes on past what the file could hold goes round in a
        loop, and is refused."""
        for number in range(count):
            if number > len(self.data) // 8:
                raise ValueError("a chain of entries longer than the file could hold")
            yield number

    def relocated_count(self, tags):
        """One past the highest symbol index the relocations name: every
        symbol the loader binds."""
        o, data = self.order, self.data
        word, shift = ("Q", 32) if self.wide else ("I", 8)
        width = struct.calcsize(o + word)
        tables = [(tags.get(self.DT_REL), tags.get(self.DT_RELSZ, 0), 2 * width),
                  (tags.get(self.DT_RELA), tags.get(self.DT_RELASZ, 0), 3 * width)]
        plt_entry = 3 * width if tags.get(self.DT_PLTREL) == self.DT_RELA else 2 * width
        tables.append((tags.get(self.DT_JMPREL), tags.get(self.DT_PLTRELSZ, 0), plt_entry))
        highest = 0
        for address, size, entry in tables:
            if address is None or not size:
                continue
            start = self.at(address)
            if start + size > len(data):
                raise ValueError("relocations beyond the end of the file")
            for number, at in enumerate(range(start, start + size - entry + 1, entry)):
                if number % self.SIGNAL_EVERY == self.SIGNAL_EVERY - 1:
                    pending_signal()
                info, = struct.unpack_from(o + word, data, at + width)
                highest = max(highest, info >> shift)
        return highest + 1

    def symbol_count(self, tags):
        """The dynamic symbols' count, as the loader knows it: from the hash
        table, whose chains cover every symbol."""
        o, data = self.order, self.data
        if self.DT_HASH in tags:
            return struct.unpack_from(o + "I", data, self.at(tags[self.DT_HASH]) + 4)[0]
        if self.DT_GNU_HASH not in tags:
            return 0
        at = self.at(tags[self.DT_GNU_HASH])
        buckets, first, bloom, _ = struct.unpack_from(o + "IIII", data, at)
        at += 16 + bloom * (8 if self.wide else 4)
        last = max(struct.unpack_from(o + f"{buckets}I", data, at), default=0)
        if last < first:
            return first
        chains = at + 4 * buckets
        while not struct.unpack_from(o + "I", data, chains + 4 * (last - first))[0] & 1:
            last += 1
        return last + 1

    # ARM's EABI float ABI in e_flags: soft-float (armel) or hard-float
    # (armhf), which pass floating-point arguments in other registers.
    EM_ARM, EF_ARM_ABI_FLOAT = 40, {0x200: "soft-float", 0x400: "hard-float"}

    def float_abi(self):
        return self.EF_ARM_ABI_FLOAT.get(self.flags & 0x600) if self.machine == self.EM_ARM \
            else None

    def fits(self, other):
        """Whether a loader takes the two as one kind: class, machine and
        byte order, and the float ABI where both say theirs."""
        return (self.wide, self.machine, self.order) == (other.wide, other.machine, other.order) \
            and None in (self.float_abi(), other.float_abi()) or \
            (self.wide, self.machine, self.order, self.float_abi()) == \
            (other.wide, other.machine, other.order, other.float_abi())

    def described(self):
        order = "little-endian" if self.order == "<" else "big-endian"
        abi = f" {self.float_abi()}" if self.float_abi() else ""
        return f"{64 if self.wide else 32}-bit {order}{abi} machine {self.machine}"
