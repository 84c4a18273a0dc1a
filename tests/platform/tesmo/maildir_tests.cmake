# (tests of component maildir: to be filled)
