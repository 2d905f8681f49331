"""The example job: greets whoever its profile names, and says where it runs from."""
import argparse
import os
import sys

parser = argparse.ArgumentParser(description="Say hello.")
parser.add_argument("--greeting", default="Hello")
parser.add_argument("--name", default="world")
parser.add_argument("--shout", action="store_true")
parser.add_argument("--fail", action="store_true", help="end with exit status 3")
parser.add_argument("-v", "--verbose", action="count", default=0)
args = parser.parse_args()

text = "{}, {}!".format(args.greeting, args.name)
try:
    print(text.upper() if args.shout else text)
    print("manifest: {}".format(os.environ.get("KESTRUN_MANIFEST_FILE")))
    print("profile: {}".format(os.environ.get("KESTRUN_MANIFEST_PROFILE", "(none)")))
    if args.verbose:
        print("arguments: {}".format(sys.argv[1:]))
    sys.stdout.flush()
except BrokenPipeError:
    # The reader went away (`| head`): end quietly, with the status of a SIGPIPE death.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(141)
sys.exit(3 if args.fail else 0)
