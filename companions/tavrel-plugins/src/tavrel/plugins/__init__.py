"""Device plug-ins of tavrel. The token table `pid_tokens.csv` lies beside this file."""
