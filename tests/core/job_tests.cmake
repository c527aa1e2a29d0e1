# job tests: added by their author
