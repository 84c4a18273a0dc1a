# (tests of component mime: to be filled)
