"""The judge of every build: hello's build properties, read from the built
files. Layers: the facts (elf_facts, link_facts, options), the judgements
(properties), and the command line (cli)."""
