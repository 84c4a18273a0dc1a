# (component smtp: to be filled)
