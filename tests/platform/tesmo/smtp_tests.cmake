# (tests of component smtp: to be filled)
