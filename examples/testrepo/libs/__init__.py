from lumora.abstract import declare_package

declare_package( __name__ )
