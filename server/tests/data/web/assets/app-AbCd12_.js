console.log("seven");
