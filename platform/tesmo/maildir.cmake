# (component maildir: to be filled)
