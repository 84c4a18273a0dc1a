# (tests of component network: to be filled)
