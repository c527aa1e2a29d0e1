# cipher tests: added by their author
