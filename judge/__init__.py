"""The judge of every build: hello's build properties, read from the built
files. Layers: the one reader of ELF (elf); the facts built on it (elf_facts
for the program and the object, link_facts for their link, with the
compilers' and linkers' lists in dependencies, the toolchain's inputs in
toolchain and the comparison of code in linked_code; options for the
recorded switches); the judgements (properties, records); and the command
line (cli)."""
