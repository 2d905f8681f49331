from lumora.abstract import declare_token

declare_token(__name__)
