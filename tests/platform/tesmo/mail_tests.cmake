# (tests of component mail: to be filled)
