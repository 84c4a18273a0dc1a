# (component mime: to be filled)
