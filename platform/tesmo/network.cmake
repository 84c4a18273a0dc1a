# (component network: to be filled)
