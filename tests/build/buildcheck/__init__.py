"""Checks the build properties of the program hello and the object main from
the built files themselves."""
